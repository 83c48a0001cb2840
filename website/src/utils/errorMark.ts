// Where in a statement the server found a fault, for underlining it in the editor.
import type { ErrorDetails } from '@/api'

export interface TextRange {
  from: number
  to: number
}

/** The UTF-16 offset of the 1-based code point `n` of `text` (its end when shorter). */
function offsetOfCodePoint(text: string, n: number): number {
  let i = 0
  for (let k = 1; k < n && i < text.length; k++) i += text.codePointAt(i)! > 0xffff ? 2 : 1
  return Math.min(i, text.length)
}

const WORD = /[\p{L}\p{N}_$]/u

/** From `at`, to the end of the word there (at least one character, never past the line). */
function tokenAt(text: string, at: number): TextRange {
  if (at >= text.length) return { from: Math.max(0, text.length - 1), to: text.length }
  let to = at
  while (to < text.length && WORD.test(text[to]!)) to++
  if (to === at) to = at + 1
  return { from: at, to }
}

function lineStart(text: string, line: number): number | null {
  let at = 0
  for (let l = 1; l < line; l++) {
    const nl = text.indexOf('\n', at)
    if (nl < 0) return null
    at = nl + 1
  }
  return at
}

// MySQL: "... near 'text' at line N"; the quoted text is what follows the fault.
const NEAR = /near '([\s\S]*)' at line \d+$/

/**
 * The part of the statement (as it was sent) to underline: PostgreSQL's
 * position is a character of the statement, MySQL names a line and the text
 * after the fault. Null when the error says nothing about a place.
 */
export function errorRange(statement: string, details: ErrorDetails | null, message = ''): TextRange | null {
  if (!details) return null
  if (details.position && details.position > 0) return tokenAt(statement, offsetOfCodePoint(statement, details.position))
  if (!details.line) return null
  const start = lineStart(statement, details.line)
  if (start === null) return null
  const lineEnd = statement.indexOf('\n', start) < 0 ? statement.length : statement.indexOf('\n', start)
  const near = NEAR.exec(message)?.[1]
  if (near === '') return tokenAt(statement, statement.length)
  if (near) {
    const head = near.split('\n')[0]!.slice(0, 40)
    const at = statement.indexOf(head, start)
    if (head && at >= 0) return tokenAt(statement, at)
  }
  return { from: start, to: Math.max(start + 1, lineEnd) }
}
