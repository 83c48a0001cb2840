import { onBeforeUnmount, shallowReactive } from 'vue'
import { errorMessage, scriptsApi, type ScriptEvent, type ScriptOptions, type ScriptStartEvent, type ScriptStatementEvent, type ScriptSummary, type QueryResult } from '@/api'
import { addRateSample, isCopyFromStdin, type RateSample } from '@/utils/scriptProgress'

/** The log keeps the latest statements only; a dump of 100,000 rows would otherwise fill the page. */
export const LOG_LIMIT = 500

export interface ScriptRunState {
  running: boolean
  /** The user pressed Stop: the request was aborted, the server cancels and rolls back. */
  stopped: boolean
  start: ScriptStartEvent | null
  total: number
  /** Statements reported so far. */
  done: number
  last: ScriptStatementEvent | null
  /** The latest LOG_LIMIT statements, oldest first; a new array per batch. */
  log: ScriptStatementEvent[]
  /** Statements that fell off the front of the log. */
  dropped: number
  summary: ScriptSummary | null
  /** A failure of the run itself (refused request, session, commit), not of a statement. */
  error: string | null
  /** Script bytes of the run (decompressed) and those done so far. */
  bytesTotal: number
  bytesDone: number
  /** Data rows of the run's COPY blocks, and those copied by the blocks that ended. */
  copyRowsTotal: number
  rowsCopied: number
  /** The COPY whose data is streaming now: its statement index and its rows so far. */
  copying: { index: number; rows: number } | null
  /** The server's clock at the latest event, and this page's (Date.now()) when it arrived. */
  elapsedMs: number
  eventAt: number
  /** Recent (elapsed, bytes) points for the estimate of the time left. */
  rate: RateSample[]
  /** Rows of the query statements that sent them (a run asks for RUN_RESULTS at most), in order. */
  results: RunResult[]
  /** Queries that ran past that cap: listed in the log only. */
  resultsOmitted: number
  /** The run asked for query rows. */
  wantResults: boolean
}

export interface RunResult {
  index: number
  line: number
  result: QueryResult
}

/** Result tabs a run of the editor's whole text asks for; later queries are only logged. */
export const RUN_RESULTS = 20

export function emptyRunState(): ScriptRunState {
  return {
    running: false,
    stopped: false,
    start: null,
    total: 0,
    done: 0,
    last: null,
    log: [],
    dropped: 0,
    summary: null,
    error: null,
    bytesTotal: 0,
    bytesDone: 0,
    copyRowsTotal: 0,
    rowsCopied: 0,
    copying: null,
    elapsedMs: 0,
    eventAt: 0,
    rate: [],
    results: [],
    resultsOmitted: 0,
    wantResults: false,
  }
}

/** Rows copied so far, the running COPY included. */
export function rowsCopiedNow(state: ScriptRunState): number {
  return state.rowsCopied + (state.copying?.rows ?? 0)
}

function advance(state: ScriptRunState, bytesDone: number, elapsedMs: number, now: number) {
  // Events carry both figures; an older server without them leaves the bar on statements.
  if (typeof bytesDone !== 'number' || typeof elapsedMs !== 'number') return
  state.bytesDone = Math.max(state.bytesDone, bytesDone)
  state.elapsedMs = Math.max(state.elapsedMs, elapsedMs)
  state.eventAt = now
  state.rate = addRateSample(state.rate, { elapsedMs: state.elapsedMs, bytesDone: state.bytesDone })
}

/** Applies one batch of stream events to the state; `now` is this page's clock when they arrived. */
export function applyScriptEvents(state: ScriptRunState, events: ScriptEvent[], now = Date.now()): void {
  let added: ScriptStatementEvent[] = []
  for (const e of events) {
    switch (e.event) {
      case 'start':
        state.start = e.data
        state.total = e.data.total
        state.bytesTotal = e.data.bytes ?? 0
        state.copyRowsTotal = e.data.copy_rows ?? 0
        state.eventAt = now
        break
      case 'statement': {
        // The rows live in `results` only; the log keeps the outcome line.
        const { result, ...line } = e.data
        if (result) state.results = [...state.results, { index: e.data.index, line: e.data.line, result }]
        else if (state.wantResults && e.data.kind === 'rows' && !e.data.error) state.resultsOmitted++
        added.push(result ? line : e.data)
        state.done++
        state.last = e.data
        if (state.copying?.index === e.data.index) state.copying = null
        if (!e.data.error && e.data.kind === 'exec' && isCopyFromStdin(e.data.statement)) state.rowsCopied += e.data.affected
        advance(state, e.data.bytes_done, e.data.elapsed_ms, now)
        break
      }
      case 'progress':
        // A late progress of a statement already reported changes nothing.
        if (!state.last || e.data.index > state.last.index) state.copying = { index: e.data.index, rows: e.data.rows_copied }
        advance(state, e.data.bytes_done, e.data.elapsed_ms, now)
        break
      case 'error':
        state.error = e.data.message
        break
      case 'done':
        state.summary = e.data
        state.total = e.data.total
        state.copying = null
        if (typeof e.data.rows_copied === 'number') state.rowsCopied = e.data.rows_copied
        // The server's count: every byte of the files when the run reached their ends
        // (what follows the last statement included), else where it stopped.
        if (typeof e.data.bytes_done === 'number') state.bytesDone = e.data.bytes_done
        state.elapsedMs = e.data.duration_ms
        state.eventAt = now
        break
    }
  }
  if (!added.length) return
  if (added.length > LOG_LIMIT) {
    state.dropped += added.length - LOG_LIMIT
    added = added.slice(-LOG_LIMIT)
  }
  const log = state.log.concat(added)
  const over = log.length - LOG_LIMIT
  if (over > 0) state.dropped += over
  state.log = over > 0 ? log.slice(over) : log
}

/**
 * One script run at a time with live progress; stop() aborts the request,
 * which makes the server cancel the running statement and roll back.
 * Leaving the page stops the run too.
 */
export function useScriptRun() {
  const state = shallowReactive<ScriptRunState>(emptyRunState())
  let ctrl: AbortController | null = null

  async function run(connId: number, file: Blob, name: string, opts: ScriptOptions) {
    ctrl?.abort()
    const mine = new AbortController()
    ctrl = mine
    Object.assign(state, emptyRunState(), { running: true, wantResults: !!opts.results })
    try {
      await scriptsApi.execute(connId, file, name, opts, (events) => applyScriptEvents(state, events), mine.signal)
      if (!state.summary && !state.error) state.error = '执行中断：服务器没有返回最终结果'
    } catch (e) {
      if (ctrl !== mine) return
      if (!mine.signal.aborted) state.error = errorMessage(e)
    } finally {
      if (ctrl === mine) {
        state.running = false
        ctrl = null
      }
    }
  }

  function stop() {
    if (!ctrl) return
    state.stopped = true
    ctrl.abort()
  }

  function reset() {
    stop()
    Object.assign(state, emptyRunState())
  }

  onBeforeUnmount(() => ctrl?.abort())

  return { state, run, stop, reset }
}
