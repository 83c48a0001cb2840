import { describe, expect, it } from 'vitest'
import {
  autoWidth,
  clickSelection,
  columnOffsets,
  MAX_AUTO_WIDTH,
  MIN_COL_WIDTH,
  moveCell,
  OVERSCAN_COLS,
  OVERSCAN_ROWS,
  visibleColumns,
  visibleRows,
} from './gridLayout'

describe('virtual window', () => {
  it('draws only the rows in view plus the overscan, at both ends of 100 000 rows', () => {
    expect(visibleRows(0, 280, 100_000, 28)).toEqual({ start: 0, end: 10 + OVERSCAN_ROWS })
    const mid = visibleRows(28 * 50_000 + 14, 280, 100_000, 28)
    expect(mid.start).toBe(50_000 - OVERSCAN_ROWS)
    expect(mid.end - mid.start).toBeLessThanOrEqual(11 + 2 * OVERSCAN_ROWS)
    expect(visibleRows(28 * 99_995, 280, 100_000, 28).end).toBe(100_000)
    expect(visibleRows(0, 280, 0)).toEqual({ start: 0, end: 0 })
  })

  it('finds the columns under the viewport by their offsets', () => {
    const offsets = columnOffsets(Array(20).fill(100))
    expect(offsets.at(-1)).toBe(2000)
    expect(visibleColumns(0, 350, offsets)).toEqual({ start: 0, end: 4 + OVERSCAN_COLS })
    expect(visibleColumns(1050, 300, offsets)).toEqual({ start: 10 - OVERSCAN_COLS, end: 14 + OVERSCAN_COLS })
    expect(visibleColumns(1700, 300, offsets).end).toBe(20)
  })

  it('sizes a column to its longest sampled text within bounds, wide characters counting twice', () => {
    expect(autoWidth('id', ['1', '22'])).toBe(MIN_COL_WIDTH)
    expect(autoWidth('name', ['abcdefghij'])).toBe(Math.ceil(10 * 7.2 + 20))
    expect(autoWidth('name', ['中文字符'])).toBe(autoWidth('name', ['abcdefgh']))
    expect(autoWidth('x', ['y'.repeat(5000)])).toBe(MAX_AUTO_WIDTH)
  })
})

describe('selection and keys', () => {
  it('click, ctrl-click and shift-click', () => {
    let s = clickSelection(new Set(), null, 3, { shift: false, toggle: false })
    expect([...s.selected]).toEqual([3])
    s = clickSelection(s.selected, s.anchor, 7, { shift: false, toggle: true })
    expect([...s.selected].sort()).toEqual([3, 7])
    s = clickSelection(s.selected, s.anchor, 5, { shift: true, toggle: false })
    expect([...s.selected].sort()).toEqual([5, 6, 7])
    expect(s.anchor).toBe(7)
    s = clickSelection(s.selected, s.anchor, 7, { shift: false, toggle: true })
    expect([...s.selected].sort()).toEqual([5, 6])
  })

  it.each([
    { key: 'ArrowDown', at: [0, 0], to: [1, 0] },
    { key: 'ArrowUp', at: [0, 0], to: [0, 0] },
    { key: 'ArrowRight', at: [4, 2], to: [4, 2] },
    { key: 'PageDown', at: [1, 1], to: [4, 1] },
    { key: 'Tab', at: [1, 2], to: [2, 0] },
    { key: 'Tab', shift: true, at: [1, 0], to: [0, 2] },
    { key: 'Tab', at: [4, 2], to: null },
    { key: 'x', at: [0, 0], to: null },
  ])('$key from $at → $to', ({ key, shift, at, to }) => {
    const r = moveCell({ row: at[0]!, col: at[1]! }, key, !!shift, 5, 3, 10)
    expect(r === null ? null : [r.row, r.col]).toEqual(to)
  })
})
