import type { CellValue } from '@/api'

/**
 * Geometry of the virtual grid: which rows and columns are inside the
 * viewport, and the widths columns start with. Kept apart from the component
 * so that the arithmetic is tested without a browser.
 */

export const ROW_HEIGHT = 28
/** Rows and columns drawn beyond the viewport on each side, so a fast scroll shows no blank strip. */
export const OVERSCAN_ROWS = 6
export const OVERSCAN_COLS = 2
export const MIN_COL_WIDTH = 60
export const MAX_AUTO_WIDTH = 360
/** Width of the row-number column: six digits in the grid's 12 px tabular figures, plus padding. */
export const ROW_NUMBER_WIDTH = 64

/** Half-open range [start, end). */
export interface Span {
  start: number
  end: number
}

export function visibleRows(scrollTop: number, viewport: number, count: number, rowHeight = ROW_HEIGHT): Span {
  if (count <= 0) return { start: 0, end: 0 }
  const start = Math.max(0, Math.floor(scrollTop / rowHeight) - OVERSCAN_ROWS)
  const end = Math.min(count, Math.ceil((scrollTop + viewport) / rowHeight) + OVERSCAN_ROWS)
  return { start, end: Math.max(start, end) }
}

/** Left edge of each column and, last, the total width. */
export function columnOffsets(widths: readonly number[]): number[] {
  const out = new Array<number>(widths.length + 1)
  out[0] = 0
  for (let i = 0; i < widths.length; i++) out[i + 1] = out[i]! + widths[i]!
  return out
}

/** The index of the column holding x (offsets as columnOffsets gives them). */
function columnAt(offsets: readonly number[], x: number): number {
  let lo = 0
  let hi = offsets.length - 2
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1
    if (offsets[mid]! <= x) lo = mid
    else hi = mid - 1
  }
  return Math.max(0, lo)
}

export function visibleColumns(scrollLeft: number, viewport: number, offsets: readonly number[]): Span {
  const count = offsets.length - 1
  if (count <= 0) return { start: 0, end: 0 }
  const start = Math.max(0, columnAt(offsets, scrollLeft) - OVERSCAN_COLS)
  const end = Math.min(count, columnAt(offsets, scrollLeft + viewport) + 1 + OVERSCAN_COLS)
  return { start, end }
}

/** Display width of a text in "narrow character" units: wide (CJK) characters count twice. */
export function textUnits(s: string): number {
  let n = 0
  for (const ch of s) n += /[\u1100-\u115f\u2e80-\ua4cf\uac00-\ud7a3\uf900-\ufaff\ufe30-\ufe4f\uff00-\uff60\uffe0-\uffe6]/.test(ch) ? 2 : 1
  return n
}

/**
 * A starting width for a column from its header and the texts of the first
 * rows: wide enough for the longest of them, within MIN_COL_WIDTH and
 * MAX_AUTO_WIDTH (longer values open in the value viewer).
 */
export function autoWidth(header: string, texts: Iterable<string>, charWidth = 7.2, padding = 20): number {
  let units = textUnits(header)
  for (const t of texts) {
    // Texts longer than the cap cannot widen the column further; stop counting.
    const u = textUnits(t.length > 80 ? t.slice(0, 80) : t)
    if (u > units) units = u
  }
  return Math.min(MAX_AUTO_WIDTH, Math.max(MIN_COL_WIDTH, Math.ceil(units * charWidth + padding)))
}

/** The rows a click selects: plain replaces, ctrl/meta toggles one, shift extends from the anchor. */
export function clickSelection(
  current: ReadonlySet<number>,
  anchor: number | null,
  row: number,
  mods: { shift: boolean; toggle: boolean },
): { selected: Set<number>; anchor: number } {
  if (mods.shift && anchor !== null) {
    const out = mods.toggle ? new Set(current) : new Set<number>()
    const [a, b] = anchor <= row ? [anchor, row] : [row, anchor]
    for (let i = a; i <= b; i++) out.add(i)
    return { selected: out, anchor }
  }
  if (mods.toggle) {
    const out = new Set(current)
    if (out.has(row)) out.delete(row)
    else out.add(row)
    return { selected: out, anchor: row }
  }
  return { selected: new Set([row]), anchor: row }
}

/** The cell a navigation key leads to, clamped to the grid; null for other keys. */
export function moveCell(
  at: { row: number; col: number },
  key: string,
  shift: boolean,
  rows: number,
  cols: number,
  page: number,
): { row: number; col: number } | null {
  let { row, col } = at
  switch (key) {
    case 'ArrowUp':
      row--
      break
    case 'ArrowDown':
      row++
      break
    case 'ArrowLeft':
      col--
      break
    case 'ArrowRight':
      col++
      break
    case 'PageUp':
      row -= page
      break
    case 'PageDown':
      row += page
      break
    case 'Home':
      col = 0
      break
    case 'End':
      col = cols - 1
      break
    case 'Tab':
      // Tab walks the row and wraps to the next (Shift+Tab back).
      col += shift ? -1 : 1
      if (col >= cols) {
        col = 0
        row++
      } else if (col < 0) {
        col = cols - 1
        row--
      }
      if (row < 0 || row >= rows) return null
      break
    default:
      return null
  }
  return { row: Math.min(Math.max(row, 0), rows - 1), col: Math.min(Math.max(col, 0), cols - 1) }
}

/** A value's text as the width estimate reads it. */
export function sampleText(v: CellValue): string {
  return v === null ? 'NULL' : String(v)
}
