// Live figures computed in the browser from two successive dashboard polls.
// The server gives its raw cumulative counters (`counters` of the dashboard)
// and averages over its uptime, so what happened in the last seconds is the
// difference of two polls.
import type { Engine } from '@/api/types'
import type { ServerMetrics, SessionInfo } from '@/api/monitor'

interface SeriesBase {
  key: string
  title: string
  /** 次/秒, 行/秒, 个, %, B/s (bytes per second) or B (bytes). */
  unit: string
}

/** rate: the growth of the summed counters per second; level: the summed counters as they are now;
 *  hitRate: hits / (hits + misses) of what both grew by, in %;
 *  requestHitRate: (requests − misses) / requests of what both grew by, in %. */
export type SeriesDef =
  | (SeriesBase & { kind: 'rate'; sum: string[] })
  | (SeriesBase & { kind: 'level'; sum: string[] })
  | (SeriesBase & { kind: 'hitRate'; hits: string[]; misses: string[] })
  | (SeriesBase & { kind: 'requestHitRate'; requests: string; misses: string })

// Counter names are the server's own (SHOW GLOBAL STATUS, pg_stat_database summed over the
// server, INFO fields): see docs/monitor.md.
const SERIES: Record<Engine, SeriesDef[]> = {
  postgres: [
    { key: 'tps', title: 'TPS', unit: '次/秒', kind: 'rate', sum: ['xact_commit', 'xact_rollback'] },
    { key: 'rowsRead', title: '读取行', unit: '行/秒', kind: 'rate', sum: ['tup_returned'] },
    { key: 'rowsWritten', title: '写入行', unit: '行/秒', kind: 'rate', sum: ['tup_inserted', 'tup_updated', 'tup_deleted'] },
    { key: 'hit', title: '缓存命中率（区间）', unit: '%', kind: 'hitRate', hits: ['blks_hit'], misses: ['blks_read'] },
    { key: 'deadlocks', title: '死锁（累计）', unit: '个', kind: 'level', sum: ['deadlocks'] },
    { key: 'conn', title: '连接数', unit: '个', kind: 'level', sum: ['numbackends'] },
  ],
  mysql: [
    { key: 'qps', title: 'QPS', unit: '次/秒', kind: 'rate', sum: ['Questions'] },
    { key: 'reads', title: '读（SELECT）', unit: '次/秒', kind: 'rate', sum: ['Com_select'] },
    { key: 'writes', title: '写（INSERT/UPDATE/DELETE）', unit: '次/秒', kind: 'rate', sum: ['Com_insert', 'Com_update', 'Com_delete'] },
    {
      key: 'bp',
      title: '缓冲池命中率（区间）',
      unit: '%',
      kind: 'requestHitRate',
      requests: 'Innodb_buffer_pool_read_requests',
      misses: 'Innodb_buffer_pool_reads',
    },
    { key: 'netIn', title: '网络接收', unit: 'B/s', kind: 'rate', sum: ['Bytes_received'] },
    { key: 'netOut', title: '网络发送', unit: 'B/s', kind: 'rate', sum: ['Bytes_sent'] },
    { key: 'conn', title: '当前连接', unit: '个', kind: 'level', sum: ['Threads_connected'] },
    { key: 'running', title: '运行中线程', unit: '个', kind: 'level', sum: ['Threads_running'] },
  ],
  redis: [
    { key: 'ops', title: '命令', unit: '次/秒', kind: 'rate', sum: ['total_commands_processed'] },
    { key: 'hit', title: '命中率（区间）', unit: '%', kind: 'hitRate', hits: ['keyspace_hits'], misses: ['keyspace_misses'] },
    { key: 'netIn', title: '网络接收', unit: 'B/s', kind: 'rate', sum: ['total_net_input_bytes'] },
    { key: 'netOut', title: '网络发送', unit: 'B/s', kind: 'rate', sum: ['total_net_output_bytes'] },
    { key: 'memory', title: '已用内存', unit: 'B', kind: 'level', sum: ['used_memory'] },
    { key: 'clients', title: '已连接客户端', unit: '个', kind: 'level', sum: ['connected_clients'] },
  ],
}

export function seriesFor(engine: string): SeriesDef[] {
  return SERIES[engine as Engine] ?? []
}

/** The figures one poll gives, taken when its request was sent (ms). */
export interface Sample {
  t: number
  metrics: ServerMetrics
}

/** The sum of the named counters; null when one of them is missing (a source that could not be read). */
export function sumOf(m: ServerMetrics, names: readonly string[]): number | null {
  let total = 0
  for (const n of names) {
    const v = m.counters?.[n]
    if (typeof v !== 'number' || !Number.isFinite(v)) return null
    total += v
  }
  return total
}

/** How much the summed counters grew from prev to cur; null when unknown or when they went down (a restart). */
function growth(prev: Sample, cur: Sample, names: readonly string[]): number | null {
  const a = sumOf(prev.metrics, names)
  const b = sumOf(cur.metrics, names)
  if (a === null || b === null || b < a) return null
  return b - a
}

/** The value of one series at `cur`, given the poll before it (null: no value for this point, a gap). */
export function seriesValue(def: SeriesDef, prev: Sample | null, cur: Sample): number | null {
  switch (def.kind) {
    case 'level':
      return sumOf(cur.metrics, def.sum)
    case 'rate': {
      if (!prev) return null
      const dt = (cur.t - prev.t) / 1000
      const d = growth(prev, cur, def.sum)
      return dt <= 0 || d === null ? null : d / dt
    }
    case 'hitRate': {
      if (!prev) return null
      const dh = growth(prev, cur, def.hits)
      const dm = growth(prev, cur, def.misses)
      // Nothing read in the interval says nothing about the hit rate.
      if (dh === null || dm === null || dh + dm === 0) return null
      return (dh / (dh + dm)) * 100
    }
    case 'requestHitRate': {
      if (!prev) return null
      const dr = growth(prev, cur, [def.requests])
      const dm = growth(prev, cur, [def.misses])
      if (dr === null || dm === null || dr === 0) return null
      return (Math.max(dr - dm, 0) / dr) * 100
    }
  }
}

/** One point of the charts: the time of the poll and a value per series key. */
export interface Point {
  t: number
  values: Record<string, number | null>
}

export function pointOf(defs: SeriesDef[], prev: Sample | null, cur: Sample): Point {
  const values: Record<string, number | null> = {}
  for (const d of defs) values[d.key] = seriesValue(d, prev, cur)
  return { t: cur.t, values }
}

/** The charts keep the last few minutes. */
export const HISTORY_MS = 5 * 60_000

/** A new list with `p` added and the points older than `windowMs` before it dropped. */
export function appendPoint(points: readonly Point[], p: Point, windowMs = HISTORY_MS): Point[] {
  const from = p.t - windowMs
  return [...points.filter((x) => x.t >= from && x.t < p.t), p]
}

/** "0 B", "512 B", "1.50 KB" … like the server's byte figures. */
export function humanBytes(v: number): string {
  if (!(v > 0)) return '0 B'
  if (v < 1024) return `${Math.round(v)} B`
  const units = ['KB', 'MB', 'GB', 'TB', 'PB']
  let x = v / 1024
  let i = 0
  while (x >= 1024 && i < units.length - 1) {
    x /= 1024
    i++
  }
  return `${x.toFixed(2)} ${units[i]}`
}

/** How a chart value reads beside its title (the unit included where it is not plain). */
export function formatSeriesValue(v: number | null | undefined, unit: string): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return '—'
  if (unit === '%') return `${v.toFixed(1)}%`
  if (unit === '个') return String(Math.round(v))
  if (unit === 'B') return humanBytes(v)
  if (unit === 'B/s') return `${humanBytes(v)}/s`
  return v >= 100 ? String(Math.round(v)) : v.toFixed(1)
}

/** The unit written after a formatted value: none where formatSeriesValue already wrote it. */
export function unitSuffix(unit: string): string {
  return unit === '%' || unit === 'B' || unit === 'B/s' ? '' : unit
}

/** Sessions whose fields contain every blank-separated word of the filter, ignoring case. */
export function filterSessions(list: readonly SessionInfo[], filter: string): SessionInfo[] {
  const words = filter.toLowerCase().split(/\s+/).filter(Boolean)
  if (!words.length) return [...list]
  return list.filter((s) => {
    const text = [s.id, s.user, s.database, s.client, s.state, s.query].join('\n').toLowerCase()
    return words.every((w) => text.includes(w))
  })
}

/**
 * A chart axis label that fits the axis: large values shortened (100000 →
 * 100k, 2500000 → 2.5M), small fractions with the digits that tell ticks
 * apart (0.05, not 0 or 0.1), percentages whole.
 */
export function axisLabel(value: number, unit: string): string {
  if (unit === '%') return `${Math.round(value)}%`
  const a = Math.abs(value)
  const trim = (n: number, digits: number) => String(Number(n.toFixed(digits)))
  if (a >= 1e9) return `${trim(value / 1e9, 1)}G`
  if (a >= 1e6) return `${trim(value / 1e6, 1)}M`
  if (a >= 1e4) return `${trim(value / 1e3, 1)}k`
  if (a === 0 || a >= 10) return trim(value, 0)
  if (a >= 1) return trim(value, 1)
  return String(Number(value.toPrecision(2)))
}
