import { apiClient } from './client'
import { connectionPath } from './paths'
import { readEventStream } from './scripts'

const base = (id: number) => connectionPath(id, '/redis/analysis')

/** What an analysis is asked to do; every member may be left out. */
export interface AnalysisOptions {
  db: number
  /** SCAN MATCH; blank is "*". */
  pattern?: string
  /** SCAN COUNT, 1 … 10000 (default 1000). */
  count?: number
  /** Analyse every n-th batch, 1 … 1000; above 1 the figures are estimates. */
  sample?: number
  /** At most this many batches a second; 0 no limit. */
  batches_per_second?: number
  /** A pause after every batch, 0 … 60000 ms. */
  pause_ms?: number
  /** One character (default ":"). */
  delimiter?: string
  /** Prefix levels, 1 … 5 (default 2). */
  depth?: number
  /** MEMORY USAGE … SAMPLES n, 0 … 1000 (default 5; 0 every element). */
  memory_samples?: number
}

export interface AnalysisStart extends Required<AnalysisOptions> {
  /** The Stop takes it back. */
  run_id: string
}

export interface AnalysisProgress {
  keys_scanned: number
  keys_analysed: number
  dbsize: number
  batches: number
  /** Part of the keyspace walked, 0 … 1. */
  fraction: number
  elapsed_ms: number
  /** Estimated time left; -1 while unknown. */
  eta_ms: number
}

export interface AnalysisCounts {
  keys: number
  memory: number
  elements: number
}

export interface AnalysisKey {
  key: string
  key_b64: string
  type: string
  /** Milliseconds left; -1 no expiry. */
  ttl_ms: number
  /** Bytes by MEMORY USAGE; -1 unknown. */
  memory: number
  /** STRLEN / HLEN / LLEN / SCARD / ZCARD / XLEN; -1 unknown. */
  elements: number
}

export interface AnalysisPrefix {
  /** "其他" for the folded rest of a level (other: true); "" for names without the delimiter. */
  prefix: string
  prefix_b64: string
  level: number
  other: boolean
  keys: number
  memory: number
  no_ttl_keys: number
  no_ttl_memory: number
}

export type TtlBucketName = 'no_expiry' | 'under_1h' | 'under_1d' | 'under_7d' | 'longer'

export interface AnalysisReport extends AnalysisCounts {
  db: number
  pattern: string
  count: number
  sample: number
  delimiter: string
  depth: number
  memory_samples: number
  /** Ended by a Stop: the figures cover the part walked. */
  stopped: boolean
  dbsize: number
  keys_scanned: number
  keys_sampled: number
  keys_analysed: number
  /** Keys gone between SCAN and their analysis. */
  vanished: number
  /** Keys whose type changed under the analysis (their element count is unknown). */
  changed: number
  batches: number
  elapsed_ms: number
  /** Sampled: counts and sizes are scaled from the analysed batches. */
  estimated: boolean
  /** False when MEMORY USAGE was refused: sizes are 0 and top_memory is empty. */
  memory_available: boolean
  totals: AnalysisCounts
  types: (AnalysisCounts & { type: string })[]
  ttl: (AnalysisCounts & { bucket: TtlBucketName })[]
  top_memory: AnalysisKey[]
  top_elements: AnalysisKey[]
  expiring_soon: AnalysisKey[]
  prefixes: AnalysisPrefix[]
  cache_suspects: AnalysisPrefix[]
}

export type AnalysisEvent =
  | { event: 'start'; data: AnalysisStart }
  | { event: 'progress'; data: AnalysisProgress }
  | { event: 'warning'; data: { message: string } }
  | { event: 'report'; data: AnalysisReport }
  | { event: 'error'; data: { message: string } }

export const redisAnalysisApi = {
  /**
   * Runs an analysis, calling `onEvent` per event. Resolves when the stream
   * ends; rejects with the server's answer when it refused before
   * streaming, or when aborted (the walk then ends on the server).
   */
  async run(id: number, opts: AnalysisOptions, onEvent: (e: AnalysisEvent) => void, signal: AbortSignal): Promise<void> {
    const res = await apiClient().openStream(base(id), opts, signal)
    await readEventStream(res, (events) => {
      for (const e of events) onEvent(e as AnalysisEvent)
    })
  },

  /** Ends the walk early; the stream then brings the report of what was walked. */
  stop: (id: number, runId: string) =>
    apiClient().post<{ run_id: string; stopping: boolean }>(`${base(id)}/stop`, { run_id: runId }),
}
