import { describe, expect, it } from 'vitest'
import type { ServerMetrics, SessionInfo } from '@/api/monitor'
import { appendPoint, axisLabel, countOf, filterSessions, formatSeriesValue, pointOf, seriesFor, seriesValue, type Point, type Sample } from './monitorRates'

// A dashboard as the server sends it: "group/item" → value (and a ratio where given).
function metrics(engine: string, items: Record<string, string | [string, number | null]>): ServerMetrics {
  const groups: ServerMetrics['groups'] = []
  for (const [path, v] of Object.entries(items)) {
    const cut = path.indexOf('/')
    const [group, item] = [path.slice(0, cut), path.slice(cut + 1)]
    let g = groups.find((x) => x.name === group)
    if (!g) groups.push((g = { name: group, items: [] }))
    const [value, ratio] = Array.isArray(v) ? v : [v, null]
    g.items.push({ name: item, value, ratio })
  }
  return { engine, collected_at: '2026-10-29T20:58:48+08:00', groups }
}
const at = (t: number, m: ServerMetrics): Sample => ({ t, metrics: m })
const def = (engine: string, key: string) => seriesFor(engine).find((d) => d.key === key)!

describe('countOf', () => {
  const m = metrics('postgres', { '当前库/提交 / 回滚': '120 / 7', '连接/当前连接': '15', '当前库/库大小': '1.50 KB', '当前库/当前库': '' })
  it.each([
    [{ group: '当前库', item: '提交 / 回滚', part: 0 }, 120],
    [{ group: '当前库', item: '提交 / 回滚', part: 1 }, 7],
    [{ group: '当前库', item: '提交 / 回滚', part: 2 }, null],
    [{ group: '连接', item: '当前连接' }, 15],
    [{ group: '当前库', item: '库大小' }, null], // formatted, not a count
    [{ group: '当前库', item: '当前库' }, null],
    [{ group: '连接', item: '空闲' }, null],
    [{ group: '服务器', item: '版本' }, null],
  ])('%j → %s', (s, expected) => expect(countOf(m, s)).toBe(expected))
})

describe('seriesValue', () => {
  const pg = (commits: number, rollbacks: number, read: number, hit: number, conns = 3) =>
    metrics('postgres', {
      '连接/当前连接': String(conns),
      '当前库/提交 / 回滚': `${commits} / ${rollbacks}`,
      '缓存与事务/块读取 / 命中': `${read} / ${hit}`,
    })
  it.each([
    // TPS counts commits and rollbacks over the seconds between the polls.
    ['tps over 2 s', 'postgres', 'tps', at(0, pg(100, 0, 0, 0)), at(2000, pg(150, 10, 0, 0)), 30],
    ['tps over 0.5 s', 'postgres', 'tps', at(1000, pg(100, 0, 0, 0)), at(1500, pg(101, 0, 0, 0)), 2],
    ['tps without a poll before', 'postgres', 'tps', null, at(2000, pg(150, 10, 0, 0)), null],
    ['tps after a server restart', 'postgres', 'tps', at(0, pg(900, 5, 0, 0)), at(2000, pg(3, 0, 0, 0)), null],
    ['tps at the same instant', 'postgres', 'tps', at(2000, pg(100, 0, 0, 0)), at(2000, pg(110, 0, 0, 0)), null],
    // The hit rate of the interval, not of the server's lifetime (which is 50% here).
    ['interval hit rate', 'postgres', 'hit', at(0, pg(0, 0, 1000, 1000)), at(5000, pg(0, 0, 1010, 1990)), 99],
    ['no block touched', 'postgres', 'hit', at(0, pg(0, 0, 10, 990)), at(5000, pg(0, 0, 10, 990)), null],
    ['all misses', 'postgres', 'hit', at(0, pg(0, 0, 10, 990)), at(5000, pg(0, 0, 20, 990)), 0],
    ['connections now', 'postgres', 'conn', at(0, pg(0, 0, 0, 0, 9)), at(2000, pg(0, 0, 0, 0, 4)), 4],
    [
      'redis commands per second',
      'redis',
      'ops',
      at(0, metrics('redis', { '命令与命中/累计命令': '1000' })),
      at(10_000, metrics('redis', { '命令与命中/累计命令': '6000' })),
      500,
    ],
    ['redis hit rate from the ratio', 'redis', 'hit', null, at(0, metrics('redis', { '命令与命中/命中率': ['75.0%', 0.75] })), 75],
    ['redis hit rate with nothing looked up', 'redis', 'hit', null, at(0, metrics('redis', { '命令与命中/命中率': ['—', null] })), null],
    [
      'mysql new connections',
      'mysql',
      'newconn',
      at(0, metrics('mysql', { '连接/累计连接': '40' })),
      at(4000, metrics('mysql', { '连接/累计连接': '52' })),
      3,
    ],
    ['item missing', 'mysql', 'running', null, at(0, metrics('mysql', {})), null],
  ])('%s', (_name, engine, key, prev, cur, expected) => {
    const v = seriesValue(def(engine, key), prev, cur)
    if (expected === null) expect(v).toBeNull()
    else expect(v).toBeCloseTo(expected, 9)
  })
})

describe('seriesFor', () => {
  it.each(['mysql', 'postgres', 'redis'])('%s has distinct keys', (engine) => {
    const keys = seriesFor(engine).map((d) => d.key)
    expect(keys.length).toBeGreaterThan(0)
    expect(new Set(keys).size).toBe(keys.length)
  })
  it('an unknown engine has no charts', () => expect(seriesFor('oracle')).toEqual([]))
})

describe('pointOf and appendPoint', () => {
  it('a point has a value for every series of the engine', () => {
    const p = pointOf(seriesFor('redis'), null, at(7, metrics('redis', { '客户端/已连接': '2' })))
    expect(p).toEqual({ t: 7, values: { ops: null, clients: 2, newconn: null, hit: null } })
  })
  const pt = (t: number): Point => ({ t, values: {} })
  it.each([
    ['keeps the window', [0, 1000, 2000], 3000, 3000, [0, 1000, 2000, 3000]],
    ['drops what is older', [0, 1000, 2000], 3500, 3000, [1000, 2000, 3500]],
    // A clock set back must not leave points from the "future" in front of the new one.
    ['drops points not before the new one', [1000, 5000], 3000, 60_000, [1000, 3000]],
    ['starts empty', [], 10, 3000, [10]],
  ])('%s', (_name, before, t, windowMs, after) => {
    expect(appendPoint(before.map(pt), pt(t), windowMs).map((p) => p.t)).toEqual(after)
  })
})

describe('formatSeriesValue', () => {
  it.each([
    [null, '次/秒', '—'],
    [Number.NaN, '次/秒', '—'],
    [0, '次/秒', '0.0'],
    [3.14, '次/秒', '3.1'],
    [150.6, '次/秒', '151'],
    [99.04, '%', '99.0%'],
    [4, '个', '4'],
  ])('%s %s → %s', (v, unit, expected) => expect(formatSeriesValue(v, unit)).toBe(expected))
})

describe('filterSessions', () => {
  const s = (id: string, user: string, state: string, query: string): SessionInfo => ({
    id,
    user,
    database: 'shop',
    client: '127.0.0.1',
    state,
    query,
    duration_seconds: 1,
  })
  const list = [s('11', 'app', 'active', 'SELECT pg_sleep(60)'), s('12', 'report', 'idle', 'COMMIT'), s('13', 'App', 'idle', '')]
  it.each([
    ['', ['11', '12', '13']],
    ['   ', ['11', '12', '13']],
    ['app', ['11', '13']],
    ['PG_SLEEP', ['11']],
    ['app idle', ['13']],
    ['commit', ['12']],
    ['127.0', ['11', '12', '13']],
    ['nobody', []],
  ])('%j → %j', (filter, ids) => expect(filterSessions(list, filter).map((x) => x.id)).toEqual(ids))
})

describe('axisLabel', () => {
  it.each([
    [0, '', '0'],
    [0.05, '', '0.05'],
    [0.25, '', '0.25'],
    [1.5, '', '1.5'],
    [40, '', '40'],
    [9999, '', '9999'],
    [100000, '', '100k'],
    [12500, '', '12.5k'],
    [2500000, '', '2.5M'],
    [3e9, '', '3G'],
    [99.6, '%', '100%'],
  ])('%s %s → %s', (v, unit, want) => {
    expect(axisLabel(v, unit)).toBe(want)
  })
})
