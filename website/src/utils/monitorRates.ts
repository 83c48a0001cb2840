// Live figures computed in the browser from two successive dashboard polls.
// The server only gives cumulative counters and averages over its uptime, so
// what happened in the last seconds is the difference of two polls.
import type { Engine } from '@/api/types'
import type { ServerMetrics, SessionInfo } from '@/api/monitor'

/** One figure of the dashboard: an item, or one side of an "a / b" item. */
export interface Source {
  group: string
  item: string
  part?: number
}

interface SeriesBase {
  key: string
  title: string
  unit: string
}

/** rate: the growth of the summed counters per second; level: the value as it is now;
 *  hitRate: hits / (hits + misses) of what both grew by, in %; ratio: the item's ratio in %. */
export type SeriesDef =
  | (SeriesBase & { kind: 'rate'; sum: Source[] })
  | (SeriesBase & { kind: 'level'; from: Source })
  | (SeriesBase & { kind: 'hitRate'; hits: Source; misses: Source })
  | (SeriesBase & { kind: 'ratio'; from: Source })

const src = (group: string, item: string, part?: number): Source => ({ group, item, part })

const SERIES: Record<Engine, SeriesDef[]> = {
  postgres: [
    { key: 'tps', title: 'TPS', unit: '次/秒', kind: 'rate', sum: [src('当前库', '提交 / 回滚', 0), src('当前库', '提交 / 回滚', 1)] },
    {
      key: 'hit',
      title: '缓存命中率（区间）',
      unit: '%',
      kind: 'hitRate',
      hits: src('缓存与事务', '块读取 / 命中', 1),
      misses: src('缓存与事务', '块读取 / 命中', 0),
    },
    { key: 'conn', title: '当前连接', unit: '个', kind: 'level', from: src('连接', '当前连接') },
    { key: 'active', title: '活跃连接', unit: '个', kind: 'level', from: src('连接', '活跃') },
  ],
  mysql: [
    { key: 'conn', title: '当前连接', unit: '个', kind: 'level', from: src('连接', '当前连接') },
    { key: 'running', title: '运行中线程', unit: '个', kind: 'level', from: src('连接', '运行中') },
    { key: 'newconn', title: '新建连接', unit: '次/秒', kind: 'rate', sum: [src('连接', '累计连接')] },
    { key: 'bp', title: '缓冲池命中率（累计）', unit: '%', kind: 'ratio', from: src('缓存与吞吐', '缓冲池命中率') },
  ],
  redis: [
    { key: 'ops', title: '命令', unit: '次/秒', kind: 'rate', sum: [src('命令与命中', '累计命令')] },
    { key: 'clients', title: '已连接客户端', unit: '个', kind: 'level', from: src('客户端', '已连接') },
    { key: 'newconn', title: '新建连接', unit: '次/秒', kind: 'rate', sum: [src('客户端', '累计连接')] },
    { key: 'hit', title: '命中率（累计）', unit: '%', kind: 'ratio', from: src('命令与命中', '命中率') },
  ],
}

export function seriesFor(engine: string): SeriesDef[] {
  return SERIES[engine as Engine] ?? []
}

function findItem(m: ServerMetrics, s: Source) {
  return m.groups.find((g) => g.name === s.group)?.items.find((i) => i.name === s.item)
}

/** A whole non-negative count from an item's text ("15", or one side of "12 / 3"); null when it is not one. */
export function countOf(m: ServerMetrics, s: Source): number | null {
  const item = findItem(m, s)
  if (!item) return null
  const text = (s.part === undefined ? item.value : item.value.split(' / ')[s.part]) ?? ''
  const t = text.trim()
  return /^\d+$/.test(t) ? Number(t) : null
}

/** The figures one poll gives, taken when its request was sent (ms). */
export interface Sample {
  t: number
  metrics: ServerMetrics
}

function sumOf(m: ServerMetrics, sources: Source[]): number | null {
  let total = 0
  for (const s of sources) {
    const n = countOf(m, s)
    if (n === null) return null
    total += n
  }
  return total
}

/** The value of one series at `cur`, given the poll before it (null: no value for this point). */
export function seriesValue(def: SeriesDef, prev: Sample | null, cur: Sample): number | null {
  switch (def.kind) {
    case 'level':
      return countOf(cur.metrics, def.from)
    case 'ratio': {
      const r = findItem(cur.metrics, def.from)?.ratio
      return typeof r === 'number' ? r * 100 : null
    }
    case 'rate': {
      if (!prev) return null
      const dt = (cur.t - prev.t) / 1000
      const a = sumOf(prev.metrics, def.sum)
      const b = sumOf(cur.metrics, def.sum)
      // A counter that went down means the server restarted: no rate across that.
      if (dt <= 0 || a === null || b === null || b < a) return null
      return (b - a) / dt
    }
    case 'hitRate': {
      if (!prev) return null
      const h0 = countOf(prev.metrics, def.hits)
      const h1 = countOf(cur.metrics, def.hits)
      const m0 = countOf(prev.metrics, def.misses)
      const m1 = countOf(cur.metrics, def.misses)
      if (h0 === null || h1 === null || m0 === null || m1 === null) return null
      const dh = h1 - h0
      const dm = m1 - m0
      // Nothing read in the interval says nothing about the hit rate.
      if (dh < 0 || dm < 0 || dh + dm === 0) return null
      return (dh / (dh + dm)) * 100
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

/** How a chart value reads beside its title. */
export function formatSeriesValue(v: number | null | undefined, unit: string): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return '—'
  if (unit === '%') return `${v.toFixed(1)}%`
  if (unit === '个') return String(Math.round(v))
  return v >= 100 ? String(Math.round(v)) : v.toFixed(1)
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
