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

export interface ServerMetrics {
  engine: string
  collected_at: string
  groups: MetricGroup[]
  warnings?: string[]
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
  /** force = end the session; otherwise only its running statement is cancelled. */
  kill: (id: number, sessionId: string, force: boolean) =>
    apiClient().post<{ session_id: string; terminated: boolean }>(`${base(id)}/kill`, { session_id: sessionId, force }),
}
