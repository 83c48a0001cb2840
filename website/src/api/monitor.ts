import { apiClient } from './client'
import { connectionPath } from './paths'

const base = (id: number) => connectionPath(id, '/monitor')

export interface MetricItem {
  name: string
  /** Already formatted for display by the server. */
  value: string
  hint?: string
  /** Fill level 0..1 for a gauge or bar; null for plain values. */
  ratio: number | null
}

export interface MetricGroup {
  name: string
  items: MetricItem[]
}

/** One line of Redis INFO commandstats. */
export interface CommandStat {
  command: string
  calls: number
  /** Total time in microseconds. */
  usec: number
  usec_per_call: number
  failed_calls: number
}

export interface ServerMetrics {
  engine: string
  collected_at: string
  groups: MetricGroup[]
  warnings?: string[]
  /** Raw cumulative counters and levels under the server's own names; absent when none could be read. */
  counters?: Record<string, number>
  /** Redis only: INFO commandstats, most called first. */
  command_stats?: CommandStat[]
}

export interface SessionInfo {
  id: string
  user: string
  database: string
  client: string
  state: string
  query: string
  duration_seconds: number
  started_at?: string
  /** A connection of this lumio (its own pool), absent otherwise. */
  own?: boolean
}

/** One waiter and the session it waits on (blocking_id empty for a Redis client blocked on data). */
export interface LockWait {
  waiting_id: string
  waiting_user: string
  waiting_query: string
  blocking_id: string
  blocking_user: string
  blocking_query: string
  blocking_state: string
  database: string
  mode: string
  object: string
  wait_seconds: number
}

export interface LockWaits {
  locks: LockWait[]
  warnings: string[]
}

export interface ReplicationLink {
  name: string
  address: string
  state: string
  lag_seconds: number | null
  last_error: string
  details: { name: string; value: string }[]
}

export interface Replication {
  role: 'primary' | 'replica' | 'none'
  summary: string
  replicas: ReplicationLink[]
  sources: ReplicationLink[]
  warnings: string[]
}

export interface SlowQuery {
  query: string
  calls: number
  total_ms: number
  mean_ms: number
  max_ms: number
  rows: number
}

export interface SlowQueries {
  queries: SlowQuery[]
  /** null for Redis, whose slow log has no optional source. */
  warnings: string[] | null
}

export const monitorApi = {
  metrics: (id: number, signal?: AbortSignal) => apiClient().get<ServerMetrics>(`${base(id)}/metrics`, { signal }),
  sessions: (id: number, signal?: AbortSignal) => apiClient().get<SessionInfo[]>(`${base(id)}/sessions`, { signal }),
  slowQueries: (id: number, limit: number, signal?: AbortSignal) =>
    apiClient().get<SlowQueries>(`${base(id)}/slow-queries`, { query: { limit }, signal }),
  locks: (id: number, signal?: AbortSignal) => apiClient().get<LockWaits>(`${base(id)}/locks`, { signal }),
  replication: (id: number, signal?: AbortSignal) => apiClient().get<Replication>(`${base(id)}/replication`, { signal }),
  /** force = end the session; otherwise only its running statement is cancelled. */
  kill: (id: number, sessionId: string, force: boolean) =>
    apiClient().post<{ session_id: string; terminated: boolean }>(`${base(id)}/kill`, { session_id: sessionId, force }),
}
