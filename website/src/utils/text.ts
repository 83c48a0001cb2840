/** Length in Unicode code points, as the server counts (not UTF-16 units). */
export function codePoints(s: string): number {
  return Array.from(s).length
}

/** Cuts to at most `max` code points, ending with "…" when cut. */
export function shorten(s: string, max: number): string {
  const chars = Array.from(s)
  if (chars.length <= max) return s
  return chars.slice(0, Math.max(0, max - 1)).join('') + '…'
}

export const MIN_PASSWORD_LENGTH = 6

/** The server's own rule and texts, checked before sending. */
export function passwordProblem(pw: string): string | null {
  if (pw === '') return '密码不能为空'
  if (codePoints(pw) < MIN_PASSWORD_LENGTH) return `密码至少 ${MIN_PASSWORD_LENGTH} 位`
  return null
}
