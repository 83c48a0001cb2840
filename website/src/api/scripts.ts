import { apiClient } from './client'
import { connectionPath } from './paths'
import type { QueryResult } from './types'

const base = (id: number) => connectionPath(id, '/sql-file')

export interface ScriptFileInfo {
  name: string
  size: number
  statements: number
  writes: number
  /** COPY … FROM stdin blocks of a PostgreSQL dump, and their data rows. */
  copy_blocks: number
  copy_rows: number
}

export interface ScriptSample {
  file: string
  line: number
  statement: string
}

export interface ScriptPreview {
  file_name: string
  size: number
  is_zip: boolean
  files: ScriptFileInfo[]
  statements: number
  writes: number
  samples: ScriptSample[] | null
  max_upload_mb: number
  copy_blocks: number
  copy_rows: number
}

export interface ScriptStartEvent {
  /** Script bytes of the picked files, counted after gzip decompression. */
  bytes: number
  /** Data rows of the picked files' COPY blocks. */
  copy_rows: number
  database: string
  file_name: string
  files: ScriptFileInfo[]
  schema: string
  total: number
  transaction: boolean
}

export interface ScriptStatementEvent {
  index: number
  file: string
  line: number
  statement: string
  kind: string
  rows: number
  affected: number
  truncated: boolean
  duration_ms: number
  error?: string
  /** Script bytes consumed up to the end of this statement, across the picked files. */
  bytes_done: number
  /** Milliseconds since the run started. */
  elapsed_ms: number
  /** A query's columns and rows, for the first `results` queries of a run that asked for them. */
  result?: QueryResult
}

/** Sent about once a second while the data of a COPY block streams to the server. */
export interface ScriptProgressEvent {
  /** The running statement (the COPY). */
  index: number
  bytes_done: number
  /** Rows of the running COPY so far. */
  rows_copied: number
  elapsed_ms: number
}

export interface ScriptSummary {
  total: number
  succeeded: number
  failed: number
  rolled_back: boolean
  duration_ms: number
  bytes_done: number
  /** Rows copied by all COPY blocks of the run. */
  rows_copied: number
}

export type ScriptEvent =
  | { event: 'start'; data: ScriptStartEvent }
  | { event: 'statement'; data: ScriptStatementEvent }
  | { event: 'progress'; data: ScriptProgressEvent }
  | { event: 'error'; data: { message: string } }
  | { event: 'done'; data: ScriptSummary }

export interface ScriptOptions {
  database?: string
  schema?: string
  transaction: boolean
  /** Archive members to run; none means all. */
  files?: string[]
  /** How many query statements, the first ones, send their rows back (up to 1000 each). */
  results?: number
}

/**
 * Reads an event stream in pieces of any size: "event:" and "data:" lines,
 * an empty line ends an event. Lines may end in LF, CR LF or CR; several
 * data lines are joined with LF.
 */
export class EventStreamParser {
  private buffer = ''
  private event = ''
  private data: string[] = []
  private lastWasCR = false

  push(text: string): { event: string; data: string }[] {
    const out: { event: string; data: string }[] = []
    let s = this.buffer + text
    // A CR at the end of the previous piece already ended its line.
    if (this.lastWasCR && s.startsWith('\n')) s = s.slice(1)
    this.lastWasCR = false
    let start = 0
    for (let i = 0; i < s.length; i++) {
      const c = s.charCodeAt(i)
      if (c !== 10 && c !== 13) continue
      this.line(s.slice(start, i), out)
      if (c === 13) {
        if (i + 1 < s.length) {
          if (s.charCodeAt(i + 1) === 10) i++
        } else this.lastWasCR = true
      }
      start = i + 1
    }
    this.buffer = s.slice(start)
    return out
  }

  private line(line: string, out: { event: string; data: string }[]) {
    if (line === '') {
      if (this.data.length) out.push({ event: this.event || 'message', data: this.data.join('\n') })
      this.event = ''
      this.data = []
      return
    }
    if (line.startsWith(':')) return
    const colon = line.indexOf(':')
    const field = colon < 0 ? line : line.slice(0, colon)
    let value = colon < 0 ? '' : line.slice(colon + 1)
    if (value.startsWith(' ')) value = value.slice(1)
    if (field === 'event') this.event = value
    else if (field === 'data') this.data.push(value)
  }
}

/**
 * Reads the body of an event-stream answer to its end, handing the events of
 * each piece the server sent to `onEvents` (one call per piece, so a fast run
 * is not redrawn per event). Data that is not JSON is left out.
 */
export async function readEventStream<E extends { event: string; data: unknown }>(
  res: Response,
  onEvents: (events: E[]) => void,
): Promise<void> {
  const reader = res.body!.pipeThrough(new TextDecoderStream()).getReader()
  const parser = new EventStreamParser()
  try {
    for (;;) {
      const { done, value } = await reader.read()
      if (done) break
      const events: E[] = []
      for (const e of parser.push(value)) {
        try {
          events.push({ event: e.event, data: JSON.parse(e.data) } as E)
        } catch {
          /* a data line that is not JSON carries nothing we can show */
        }
      }
      if (events.length) onEvents(events)
    }
  } finally {
    reader.releaseLock()
  }
}

function scriptForm(file: Blob, name: string, opts?: ScriptOptions): FormData {
  const form = new FormData()
  if (opts) {
    form.append('database', opts.database ?? '')
    form.append('schema', opts.schema ?? '')
    form.append('transaction', opts.transaction ? 'true' : 'false')
    for (const f of opts.files ?? []) form.append('files', f)
    if (opts.results) form.append('results', String(opts.results))
  }
  form.append('file', file, name)
  return form
}

export const scriptsApi = {
  preview: (id: number, file: Blob, name: string, signal?: AbortSignal) =>
    apiClient().post<ScriptPreview>(`${base(id)}/preview`, scriptForm(file, name), { signal, timeoutMs: 600_000 }),

  /**
   * Runs a script and calls `onEvents` with the events of each piece the
   * server sends (one call per piece, so a fast run is not redrawn per
   * statement). Resolves when the stream ends; rejects with the server's
   * answer when it refused the run before streaming, or when aborted.
   */
  async execute(
    id: number,
    file: Blob,
    name: string,
    opts: ScriptOptions,
    onEvents: (events: ScriptEvent[]) => void,
    signal: AbortSignal,
  ): Promise<void> {
    const res = await apiClient().openStream(`${base(id)}/execute`, scriptForm(file, name, opts), signal)
    await readEventStream<ScriptEvent>(res, onEvents)
  },
}
