import { describe, expect, it } from 'vitest'
import type { ScriptEvent, ScriptStatementEvent } from '@/api'
import { LOG_LIMIT, applyScriptEvents, emptyRunState, rowsCopiedNow } from './useScriptRun'

const stmt = (index: number, error?: string): ScriptEvent => ({
  event: 'statement',
  data: {
    index,
    file: 'a.sql',
    line: index,
    statement: 'SELECT 1',
    kind: 'rows',
    rows: 1,
    affected: 1,
    truncated: false,
    duration_ms: 0,
    error,
    bytes_done: index * 10,
    elapsed_ms: index,
  },
})
const startEvent = (total: number, bytes = 0, copyRows = 0): ScriptEvent => ({
  event: 'start',
  data: { bytes, copy_rows: copyRows, database: 'd', file_name: 'a.sql', files: [], schema: '', total, transaction: true },
})

describe('applyScriptEvents', () => {
  it('counts statements and keeps only the newest in the log, across batches and within one', () => {
    for (const batches of [[LOG_LIMIT + 30], [LOG_LIMIT - 1, 31], [3, 2 * LOG_LIMIT + 27]]) {
      const s = emptyRunState()
      let next = 1
      applyScriptEvents(s, [startEvent(9999)])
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
      startEvent(5),
      stmt(1),
      stmt(2, 'boom'),
      { event: 'error', data: { message: 'COMMIT failed' } },
      { event: 'done', data: { total: 5, succeeded: 1, failed: 1, rolled_back: true, duration_ms: 3, bytes_done: 20, rows_copied: 0 } },
    ])
    expect(s.total).toBe(5)
    expect(s.log.map((e) => e.error)).toEqual([undefined, 'boom'])
    expect(s.error).toBe('COMMIT failed')
    expect(s.summary?.rolled_back).toBe(true)
  })
})

describe('applyScriptEvents with COPY blocks', () => {
  const copy = (index: number, affected: number, bytes: number, ms: number, error?: string): ScriptEvent => ({
    event: 'statement',
    data: {
      index,
      file: 'dump.sql',
      line: 40 + index,
      // As pg_dump writes it: the comment block in front of the COPY line.
      statement: `--\n-- Data for Name: t${index}; Type: TABLE DATA\n--\n\nCOPY public.t${index} (id, note) FROM stdin;`,
      kind: error ? '' : 'exec',
      rows: 0,
      affected: error ? 0 : affected,
      truncated: false,
      duration_ms: 5,
      error,
      bytes_done: bytes,
      elapsed_ms: ms,
    },
  })
  const progress = (index: number, rows: number, bytes: number, ms: number): ScriptEvent => ({
    event: 'progress',
    data: { index, rows_copied: rows, bytes_done: bytes, elapsed_ms: ms },
  })

  it('counts bytes, the rows of finished blocks and of the running one', () => {
    const s = emptyRunState()
    applyScriptEvents(s, [startEvent(4, 10_000, 900), stmt(1)], 1000)
    expect([s.bytesTotal, s.copyRowsTotal, s.bytesDone]).toEqual([10_000, 900, 10])
    applyScriptEvents(s, [progress(2, 100, 2000, 1000), progress(2, 250, 4000, 2000)], 3000)
    expect(s.copying).toEqual({ index: 2, rows: 250 })
    expect([rowsCopiedNow(s), s.bytesDone, s.elapsedMs, s.eventAt]).toEqual([250, 4000, 2000, 3000])
    applyScriptEvents(s, [copy(2, 600, 6000, 2500)])
    expect(s.copying).toBeNull()
    expect(rowsCopiedNow(s)).toBe(600)
    // A progress of a block already reported (events of one batch reordered by nothing, but late) is ignored.
    applyScriptEvents(s, [progress(2, 600, 6000, 2500)])
    expect(s.copying).toBeNull()
    applyScriptEvents(s, [progress(3, 50, 7000, 3000)])
    expect(rowsCopiedNow(s)).toBe(650)
    // A failed block copied nothing: its partial rows are gone with it.
    applyScriptEvents(s, [copy(3, 0, 7000, 3100, 'invalid input syntax for type integer')])
    expect(rowsCopiedNow(s)).toBe(600)
    expect(s.bytesDone).toBe(7000)
    applyScriptEvents(s, [{ event: 'done', data: { total: 4, succeeded: 2, failed: 1, rolled_back: true, duration_ms: 3200, bytes_done: 7000, rows_copied: 600 } }])
    expect([s.rowsCopied, s.elapsedMs]).toEqual([600, 3200])
  })

  it('ends with the bytes the done event counts: all of them after a whole run, where it stopped after a failure', () => {
    const cases: [number, number][] = [
      [0, 10_000],
      [1, 9_000],
    ]
    for (const [failed, done] of cases) {
      const s = emptyRunState()
      applyScriptEvents(s, [
        startEvent(2, 10_000),
        stmt(1),
        { event: 'done', data: { total: 2, succeeded: 2 - failed, failed, rolled_back: !!failed, duration_ms: 9, bytes_done: done, rows_copied: 0 } },
      ])
      expect(s.bytesDone).toBe(done)
    }
  })

  it('never moves bytes or the clock backwards', () => {
    const s = emptyRunState()
    applyScriptEvents(s, [startEvent(3, 1000), progress(1, 10, 500, 2000), stmt(1)])
    expect([s.bytesDone, s.elapsedMs]).toEqual([500, 2000])
    expect(s.rate).toHaveLength(1)
  })
})
