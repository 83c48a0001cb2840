/** The path of one saved connection; everything done through it lives below. */
export function connectionPath(id: number, sub = ''): string {
  return `/connections/${encodeURIComponent(String(id))}${sub}`
}
