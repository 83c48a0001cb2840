import { describe, expect, it } from 'vitest'
import type { ScriptEvent, ScriptStatementEvent } from '@/api'
import { LOG_LIMIT, applyScriptEvents, emptyRunState } from './useScriptRun'

const stmt = (index: number, error?: string): ScriptEvent => ({
  event: 'statement',
  data: { index, file: 'a.sql', line: index, statement: 'SELECT 1', kind: 'rows', rows: 1, affected: 1, truncated: false, duration_ms: 0, error },
})

describe('applyScriptEvents', () => {
  it('counts statements and keeps only the newest in the log, across batches and within one', () => {
    for (const batches of [[LOG_LIMIT + 30], [LOG_LIMIT - 1, 31], [3, 2 * LOG_LIMIT + 27]]) {
      const s = emptyRunState()
      let next = 1
      applyScriptEvents(s, [{ event: 'start', data: { database: '', file_name: 'a.sql', files: [], schema: '', total: 9999, transaction: true } }])
      for (const n of batches) applyScriptEvents(s, Array.from({ length: n }, () => stmt(next++)))
      const total = next - 1
      expect(s.done).toBe(total)
      expect(s.log).toHaveLength(LOG_LIMIT)
      expect(s.dropped).toBe(total - LOG_LIMIT)
      expect(s.log[0]?.index).toBe(total - LOG_LIMIT + 1)
      expect((s.last as ScriptStatementEvent).index).toBe(total)
    }
  })

  it('takes the failure, the run error and the summary', () => {
    const s = emptyRunState()
    applyScriptEvents(s, [
      { event: 'start', data: { database: 'd', file_name: 'a.sql', files: [], schema: '', total: 5, transaction: true } },
      stmt(1),
      stmt(2, 'boom'),
      { event: 'error', data: { message: 'COMMIT failed' } },
      { event: 'done', data: { total: 5, succeeded: 1, failed: 1, rolled_back: true, duration_ms: 3 } },
    ])
    expect(s.total).toBe(5)
    expect(s.log.map((e) => e.error)).toEqual([undefined, 'boom'])
    expect(s.error).toBe('COMMIT failed')
    expect(s.summary?.rolled_back).toBe(true)
  })
})
