import { onBeforeUnmount, shallowReactive } from 'vue'
import { errorMessage, scriptsApi, type ScriptEvent, type ScriptOptions, type ScriptStartEvent, type ScriptStatementEvent, type ScriptSummary } from '@/api'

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
}

export function emptyRunState(): ScriptRunState {
  return { running: false, stopped: false, start: null, total: 0, done: 0, last: null, log: [], dropped: 0, summary: null, error: null }
}

/** Applies one batch of stream events to the state. */
export function applyScriptEvents(state: ScriptRunState, events: ScriptEvent[]): void {
  let added: ScriptStatementEvent[] = []
  for (const e of events) {
    switch (e.event) {
      case 'start':
        state.start = e.data
        state.total = e.data.total
        break
      case 'statement':
        added.push(e.data)
        state.done++
        state.last = e.data
        break
      case 'error':
        state.error = e.data.message
        break
      case 'done':
        state.summary = e.data
        state.total = e.data.total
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
    Object.assign(state, emptyRunState(), { running: true })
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
