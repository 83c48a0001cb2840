import { describe, expect, it } from 'vitest'
import { detailLines } from '@/api'
import { errorRange } from './errorMark'

describe('errorRange', () => {
  const mark = (statement: string, r: { from: number; to: number } | null) => (r ? statement.slice(r.from, r.to) : null)
  it.each([
    // PostgreSQL counts characters: "中" and an astral "😀" are one each.
    { statement: "SELECT '中😀', nme FROM t", details: { position: 14 }, message: '', want: 'nme' },
    { statement: 'SELECT a,\n  nme FROM t', details: { position: 13, line: 2, column: 3 }, message: '', want: 'nme' },
    { statement: 'SELECT (1', details: { position: 10 }, message: '', want: '1' },
    { statement: 'SELECT 1 +', details: { position: 99 }, message: '', want: '+' },
    // MySQL: the text after "near" on the line it names.
    {
      statement: 'SELECT a\nFROM t\nWHER a = 1',
      details: { errno: 1064, line: 3 },
      message: "Error 1064 (42000): You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version for the right syntax to use near 'WHER a = 1' at line 3",
      want: 'WHER',
    },
    { statement: 'SELECT a FROM', details: { errno: 1064, line: 1 }, message: "... to use near '' at line 1", want: 'M' },
    { statement: 'one\ntwo\nthree', details: { line: 2 }, message: 'no near text', want: 'two' },
    { statement: 'SELECT 1', details: { sqlstate: '42000' }, message: '', want: null },
    { statement: 'SELECT 1', details: { line: 5 }, message: '', want: null },
  ])('$statement $details → $want', ({ statement, details, message, want }) => {
    expect(mark(statement, errorRange(statement, details, message))).toBe(want)
  })
  it('no details, no mark', () => {
    expect(errorRange('SELECT 1', null)).toBeNull()
  })
})

describe('detailLines', () => {
  it.each([
    { d: null, want: [] },
    {
      d: { sqlstate: '23503', detail: 'Key (parent_id)=(99) is not present in table "parent".', hint: 'Check it.', line: 2, column: 3 },
      want: ['DETAIL: Key (parent_id)=(99) is not present in table "parent".', 'HINT: Check it.', '位置：第 2 行第 3 列', 'SQLSTATE 23503'],
    },
    { d: { errno: 1452, sqlstate: '23000' }, want: ['错误号 1452 · SQLSTATE 23000'] },
    { d: { reason: 'timeout', timeout_seconds: 30 }, want: ['执行超时：超过了 30 秒的限制（query_timeout）'] },
    { d: { reason: 'cancelled' }, want: ['语句已取消'] },
  ] as const)('$d', ({ d, want }) => {
    expect(detailLines(d)).toEqual(want)
  })
})
