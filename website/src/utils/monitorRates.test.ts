import { describe, expect, it } from 'vitest'
import type { ServerMetrics, SessionInfo } from '@/api/monitor'
import { appendPoint, axisLabel, filterSessions, formatSeriesValue, humanBytes, pointOf, seriesFor, seriesValue, sumOf, type Point, type Sample } from './monitorRates'

// A dashboard as the server sends it, reduced to its raw counters.
function metrics(engine: string, counters?: Record<string, number>): ServerMetrics {
  return { engine, collected_at: '2026-10-29T20:58:48+08:00', groups: [], counters }
}
const at = (t: number, m: ServerMetrics): Sample => ({ t, metrics: m })
const def = (engine: string, key: string) => seriesFor(engine).find((d) => d.key === key)!

describe('sumOf', () => {
  const m = metrics('postgres', { xact_commit: 120, xact_rollback: 7 })
  it.each([
    [['xact_commit'], 120],
    [['xact_commit', 'xact_rollback'], 127],
    [['xact_commit', 'blks_hit'], null], // one counter missing: no figure rather than a low one
    [[], 0],
  ])('%j → %s', (names, expected) => expect(sumOf(m, names)).toBe(expected))
  it('a dashboard without counters has no figures', () => expect(sumOf(metrics('mysql'), ['Questions'])).toBeNull())
})

describe('seriesValue', () => {
  const pg = (commits: number, rollbacks: number, read: number, hit: number, backends = 3) =>
    metrics('postgres', { xact_commit: commits, xact_rollback: rollbacks, blks_read: read, blks_hit: hit, numbackends: backends })
  const my = (c: Record<string, number>) => metrics('mysql', c)
  const rd = (c: Record<string, number>) => metrics('redis', c)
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
    ['hit rate across a restart', 'postgres', 'hit', at(0, pg(0, 0, 10, 990)), at(5000, pg(0, 0, 1, 5)), null],
    ['connections now', 'postgres', 'conn', at(0, pg(0, 0, 0, 0, 9)), at(2000, pg(0, 0, 0, 0, 4)), 4],
    ['mysql qps', 'mysql', 'qps', at(0, my({ Questions: 1000 })), at(4000, my({ Questions: 1400 })), 100],
    [
      'mysql writes sum three counters',
      'mysql',
      'writes',
      at(0, my({ Com_insert: 1, Com_update: 2, Com_delete: 3 })),
      at(1000, my({ Com_insert: 11, Com_update: 2, Com_delete: 13 })),
      20,
    ],
    [
      'mysql buffer pool hit rate of the interval',
      'mysql',
      'bp',
      at(0, my({ Innodb_buffer_pool_read_requests: 5000, Innodb_buffer_pool_reads: 4000 })),
      at(1000, my({ Innodb_buffer_pool_read_requests: 6000, Innodb_buffer_pool_reads: 4010 })),
      99,
    ],
    [
      'mysql buffer pool without requests',
      'mysql',
      'bp',
      at(0, my({ Innodb_buffer_pool_read_requests: 5000, Innodb_buffer_pool_reads: 40 })),
      at(1000, my({ Innodb_buffer_pool_read_requests: 5000, Innodb_buffer_pool_reads: 40 })),
      null,
    ],
    ['mysql network in', 'mysql', 'netIn', at(0, my({ Bytes_received: 0 })), at(2000, my({ Bytes_received: 4096 })), 2048],
    ['mysql counter missing', 'mysql', 'running', null, at(0, my({})), null],
    ['redis commands per second', 'redis', 'ops', at(0, rd({ total_commands_processed: 1000 })), at(10_000, rd({ total_commands_processed: 6000 })), 500],
    [
      'redis hit rate of the interval',
      'redis',
      'hit',
      at(0, rd({ keyspace_hits: 100, keyspace_misses: 100 })),
      at(1000, rd({ keyspace_hits: 175, keyspace_misses: 125 })),
      75,
    ],
    ['redis memory now', 'redis', 'memory', null, at(0, rd({ used_memory: 1048576 })), 1048576],
    [
      'redis restart resets the counters',
      'redis',
      'ops',
      at(0, rd({ total_commands_processed: 90_000 })),
      at(2000, rd({ total_commands_processed: 12 })),
      null,
    ],
  ])('%s', (_name, engine, key, prev, cur, expected) => {
    const v = seriesValue(def(engine, key), prev, cur)
    if (expected === null) expect(v).toBeNull()
    else expect(v).toBeCloseTo(expected, 9)
  })

  it('a restart leaves a gap and the next interval has a rate again', () => {
    const d = def('redis', 'ops')
    const polls = [at(0, rd({ total_commands_processed: 500 })), at(1000, rd({ total_commands_processed: 600 })), at(2000, rd({ total_commands_processed: 5 })), at(3000, rd({ total_commands_processed: 55 }))]
    const values = polls.map((p, i) => seriesValue(d, polls[i - 1] ?? null, p))
    expect(values).toEqual([null, 100, null, 50])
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
    const p = pointOf(seriesFor('redis'), null, at(7, metrics('redis', { connected_clients: 2, used_memory: 10 })))
    expect(p).toEqual({ t: 7, values: { ops: null, hit: null, netIn: null, netOut: null, memory: 10, clients: 2 } })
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
    [1536, 'B', '1.50 KB'],
    [512, 'B/s', '512 B/s'],
    [0, 'B/s', '0 B/s'],
  ])('%s %s → %s', (v, unit, expected) => expect(formatSeriesValue(v, unit)).toBe(expected))
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [1073741824, '1.00 GB'],
  ])('humanBytes %s → %s', (v, expected) => expect(humanBytes(v)).toBe(expected))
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
