import { describe, expect, it } from 'vitest'
import type { LockWait, SessionInfo } from '@/api/monitor'
import { blockerIds, clientHost, flattenForest, groupSessions, isLongRunning, killStatement, lockForest, visibleSessions } from './monitorIncidents'

describe('killStatement', () => {
  it.each([
    ['postgres', ' 4242 ', false, 'SELECT pg_cancel_backend(4242)'],
    ['postgres', '4242', true, 'SELECT pg_terminate_backend(4242)'],
    ['mysql', '17', false, 'KILL QUERY 17'],
    ['mysql', '17', true, 'KILL 17'],
    ['redis', '9', true, 'CLIENT KILL ID 9'],
    ['redis', '9', false, 'CLIENT KILL ID 9'],
  ])('%s %j force=%s → %s', (engine, id, force, expected) => expect(killStatement(engine, id, force)).toBe(expected))
})

const session = (id: string, state: string, extra: Partial<SessionInfo> = {}): SessionInfo => ({
  id,
  user: 'app',
  database: 'shop',
  client: '10.0.0.5:5000',
  state,
  query: '',
  duration_seconds: 0,
  ...extra,
})

describe('visibleSessions', () => {
  const pg = [
    session('1', 'active', { query: 'UPDATE t SET v = 1' }),
    session('2', 'idle'),
    session('3', 'idle in transaction'),
    session('4', 'idle', { own: true }),
    session('5', 'active', { own: true, query: 'SELECT xact_commit::bigint FROM pg_stat_database' }),
    session('6', 'active', { own: true, query: 'SELECT * FROM orders' }), // the user's statement from lumio's editor
  ]
  it.each([
    [{ hideIdle: true, hideOwn: true }, ['1', '3', '6']],
    [{ hideIdle: false, hideOwn: true }, ['1', '2', '3', '6']],
    [{ hideIdle: true, hideOwn: false }, ['1', '3', '5', '6']],
    [{ hideIdle: false, hideOwn: false }, ['1', '2', '3', '4', '5', '6']],
    // An idle session that blocks others is what the incident is about.
    [{ hideIdle: true, hideOwn: true, keep: new Set(['2']) }, ['1', '2', '3', '6']],
  ])('postgres %j', (view, ids) => expect(visibleSessions('postgres', pg, view).map((s) => s.id)).toEqual(ids))

  const my = [
    session('7', 'Sleep'),
    session('8', 'Query executing', { query: 'SELECT SLEEP(60)' }),
    session('9', 'Query Filling schema table', { own: true, query: 'SHOW GLOBAL STATUS' }),
  ]
  it('mysql hides Sleep and its own statistics reads', () =>
    expect(visibleSessions('mysql', my, { hideIdle: true, hideOwn: true }).map((s) => s.id)).toEqual(['8']))
  it('redis clients are never idle', () =>
    expect(visibleSessions('redis', [session('1', 'get')], { hideIdle: true, hideOwn: true }).length).toBe(1))
})

describe('isLongRunning', () => {
  it.each([
    ['postgres', session('1', 'active', { duration_seconds: 12 }), 10, true],
    ['postgres', session('1', 'active', { duration_seconds: 9.9 }), 10, false],
    ['postgres', session('1', 'idle', { duration_seconds: 500 }), 10, false], // time since its last statement
    ['postgres', session('1', 'active', { duration_seconds: 500 }), 0, false],
    ['mysql', session('1', 'Query executing', { duration_seconds: 30 }), 30, true],
    ['redis', session('1', 'get', { duration_seconds: 3000 }), 10, false], // age of the connection
  ])('%s %j over %s → %s', (engine, s, threshold, expected) => expect(isLongRunning(engine, s, threshold)).toBe(expected))
})

describe('groupSessions', () => {
  const list = [
    session('1', 'active', { user: 'app', client: '10.0.0.5:5000' }),
    session('2', 'idle', { user: 'app', client: '10.0.0.5:5001' }),
    session('3', 'active', { user: 'report', client: '[::1]:7000', database: 'dw' }),
  ]
  it.each([
    ['user', [{ key: 'app', count: 2, busy: 1 }, { key: 'report', count: 1, busy: 1 }]],
    ['client', [{ key: '10.0.0.5', count: 2, busy: 1 }, { key: '::1', count: 1, busy: 1 }]],
    ['database', [{ key: 'shop', count: 2, busy: 1 }, { key: 'dw', count: 1, busy: 1 }]],
  ] as const)('by %s', (by, expected) => expect(groupSessions('postgres', list, by)).toEqual(expected))
  it.each([
    ['127.0.0.1:5000', '127.0.0.1'],
    ['127.0.0.1', '127.0.0.1'],
    ['db-host', 'db-host'],
    ['[fe80::1]:80', 'fe80::1'],
  ])('clientHost %s → %s', (c, expected) => expect(clientHost(c)).toBe(expected))
})

const wait = (waiting: string, blocking: string, extra: Partial<LockWait> = {}): LockWait => ({
  waiting_id: waiting,
  waiting_user: `u${waiting}`,
  waiting_query: `q${waiting}`,
  blocking_id: blocking,
  blocking_user: `u${blocking}`,
  blocking_query: `q${blocking}`,
  blocking_state: 'idle in transaction',
  database: 'shop',
  mode: 'ShareLock',
  object: 'transactionid',
  wait_seconds: 3,
  ...extra,
})

describe('lockForest', () => {
  const shape = (locks: LockWait[]) => flattenForest(lockForest(locks)).map(({ depth, node }) => `${'  '.repeat(depth)}${node.id}${node.root ? '*' : ''}`)

  it('a chain hangs from its root blocker', () => {
    // 3 waits on 2, which waits on 1 (idle in transaction).
    expect(shape([wait('3', '2'), wait('2', '1')])).toEqual(['1*', '  2', '    3'])
    const root = lockForest([wait('2', '1')])[0]!
    expect(root).toMatchObject({ id: '1', user: 'u1', query: 'q1', waitsFor: '', root: true })
    expect(root.children[0]).toMatchObject({ id: '2', user: 'u2', waitsFor: 'ShareLock · transactionid', waitSeconds: 3 })
  })
  it('two roots, a waiter on both', () => expect(shape([wait('3', '1'), wait('3', '2'), wait('4', '2')])).toEqual(['1*', '  3', '2*', '  3', '  4']))
  it('a cycle still shows, cut where it repeats', () => expect(shape([wait('1', '2'), wait('2', '1')])).toEqual(['2', '  1']))
  it('redis clients blocked on data stand alone', () => {
    const forest = lockForest([wait('9', '', { mode: 'blpop', object: '127.0.0.1:5000' })])
    expect(forest).toHaveLength(1)
    expect(forest[0]).toMatchObject({ id: '9', root: false, blockedOnData: true, waitsFor: 'blpop · 127.0.0.1:5000' })
  })
  it('nothing waits', () => expect(lockForest([])).toEqual([]))
  it('blockerIds', () => expect([...blockerIds([wait('3', '2'), wait('2', '1'), wait('9', '')])]).toEqual(['2', '1']))
})
