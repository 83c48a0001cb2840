import { describe, expect, it } from 'vitest'
import type { BatchStep, CellValue } from '@/api'
import { buildChanges, emptyEdits, pendingCount, pendingValue, reviewLine, setCell, toggleDeleted } from './pendingEdits'
import type { ColumnKind } from './values'

// A page of a MySQL table keyed by (id, at): a DATETIME key arrives as RFC 3339
// and must go back in the server's own form.
const columns = ['id', 'at', 'name', 'blob']
const kinds = new Map<string, ColumnKind>([
  ['at', 'timestamp'],
  ['blob', 'bytes'],
])
const rows: CellValue[][] = [
  [1, '2006-02-15T04:34:33Z', 'apple', null],
  [2, '2006-02-15T05:00:00Z', null, '0xff00'],
  [3, '2006-02-15T06:00:00Z', 'fig', 'abc'],
]
const keys = ['id', 'at']

describe('pending edits', () => {
  it('a cell typed back to its value, in the editor form, leaves nothing pending', () => {
    const p = emptyEdits()
    setCell(p, 0, 'name', 'pear', 'apple', 'plain')
    setCell(p, 0, 'at', '2006-02-15 04:34:33', rows[0]![1]!, 'timestamp')
    expect(pendingCount(p)).toBe(1)
    expect(pendingValue(p, 0, 'at')).toBeUndefined()
    setCell(p, 0, 'name', 'apple', 'apple', 'plain')
    expect(pendingCount(p)).toBe(0)
    expect(p.cells.size).toBe(0)

    // NULL is a value of its own: "" is not NULL, NULL set back is nothing.
    setCell(p, 1, 'name', '', null, 'plain')
    expect(pendingValue(p, 1, 'name')).toBe('')
    setCell(p, 1, 'name', null, null, 'plain')
    expect(pendingCount(p)).toBe(0)
    setCell(p, 0, 'name', null, 'apple', 'plain')
    expect(pendingValue(p, 0, 'name')).toBeNull()
  })

  it('builds deletes first, then updates located by the keys as read', () => {
    const p = emptyEdits()
    setCell(p, 2, 'name', 'date', 'fig', 'plain')
    setCell(p, 0, 'name', null, 'apple', 'plain')
    setCell(p, 0, 'at', '2007-01-01 00:00:00', rows[0]![1]!, 'timestamp')
    setCell(p, 1, 'name', 'gone anyway', null, 'plain')
    toggleDeleted(p, [1])
    // A deleted row's edits are not sent.
    expect(pendingCount(p)).toBe(3)
    expect(buildChanges(p, rows, columns, keys, kinds)).toEqual({
      changes: [
        { op: 'delete', keys: { id: 2, at: '2006-02-15 05:00:00' } },
        { op: 'update', keys: { id: 1, at: '2006-02-15 04:34:33' }, values: { name: null, at: '2007-01-01 00:00:00' } },
        { op: 'update', keys: { id: 3, at: '2006-02-15 06:00:00' }, values: { name: 'date' } },
      ],
    })
    // Marking marked rows again takes the marks back.
    toggleDeleted(p, [1])
    expect(p.deleted.size).toBe(0)
    toggleDeleted(p, [0, 1])
    toggleDeleted(p, [1, 2])
    expect([...p.deleted].sort()).toEqual([0, 1, 2])
  })

  it.each([
    { what: 'no primary key', pk: [] as string[], row: 0, problem: '第 1 行无法按主键定位，不能修改' },
    { what: 'a key of bytes that are not text', pk: ['blob'], row: 1, problem: '第 2 行无法按主键定位，不能修改' },
  ])('refuses a row it cannot locate: $what', ({ pk, row, problem }) => {
    const p = emptyEdits()
    setCell(p, row, 'name', 'x', rows[row]![2]!, 'plain')
    expect(buildChanges(p, rows, columns, pk, kinds)).toEqual({ problem })
  })

  it('refuses bytea text the server would store as characters', () => {
    const p = emptyEdits()
    setCell(p, 0, 'data', 'ABC', null, 'bytea')
    const r = buildChanges(p, [[1, 'x']], ['id', 'data'], ['id'], new Map([['data', 'bytea']]))
    expect(r).toEqual({ problem: '第 1 行 data：请以 \\x 开头的十六进制输入字节，例如 \\x4142' })
  })
})

describe('statement review', () => {
  it('lists each statement as the server runs it, with its bound values', () => {
    const step: BatchStep = {
      op: 'update',
      statement: 'UPDATE `t` SET `name` = ? WHERE `id` = ?',
      args: ["O'Brien", '7', null, true],
      affected: 0,
    }
    expect(reviewLine(step, 1)).toEqual({
      title: '2. 更新',
      statement: 'UPDATE `t` SET `name` = ? WHERE `id` = ?',
      args: "1: 'O''Brien'  2: '7'  3: NULL  4: true",
    })
    expect(reviewLine({ op: 'delete', statement: 'DELETE FROM "t" WHERE "id" = $1', args: [], affected: 0 }, 0)).toMatchObject({
      title: '1. 删除',
      args: '',
    })
  })
})
