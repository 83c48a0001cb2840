import { describe, expect, it } from 'vitest'
import type { QueryResult } from '@/api'
import { resultSummary, truncationNotice } from './results'

const base: QueryResult = { kind: 'rows', columns: ['a'], rows: [[1], [2]], affected: 2, duration_ms: 7, truncated: false, statement: 'select a' }

describe('result texts', () => {
  it.each([
    [base, '返回 2 行 · 耗时 7 ms'],
    [{ ...base, kind: 'exec' as const, columns: [], rows: [], affected: 3 }, '执行成功，影响 3 行 · 耗时 7 ms'],
  ])('summary of %o', (r, text) => expect(resultSummary(r)).toBe(text))

  it('truncation is reported only when the server says so, with the row limit', () => {
    expect(truncationNotice(base, 2)).toBeNull()
    expect(truncationNotice({ ...base, truncated: true }, 2)).toContain('只显示前 2 行')
    expect(truncationNotice({ ...base, truncated: true }, null)).toContain('只显示前 2 行')
  })
})
