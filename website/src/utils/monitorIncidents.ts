// The incident views of the monitor, as pure functions: the blocking forest
// built from lock waits, which sessions are noise (idle, lumio's own pool),
// sessions grouped with counts, and the exact statement a kill will run.
import type { LockWait, SessionInfo } from '@/api/monitor'

/** The statement the server runs for a kill request (db::kill_session builds the same text). */
export function killStatement(engine: string, id: string, force: boolean): string {
  const n = id.trim()
  if (engine === 'redis') return `CLIENT KILL ID ${n}`
  if (engine === 'postgres') return `SELECT ${force ? 'pg_terminate_backend' : 'pg_cancel_backend'}(${n})`
  return `${force ? 'KILL' : 'KILL QUERY'} ${n}`
}

/** A session with nothing running: PostgreSQL idle (not idle in transaction, which holds locks), MySQL Sleep.
 *  Redis clients are always between commands, so none counts as idle. */
export function isIdle(engine: string, s: SessionInfo): boolean {
  if (engine === 'postgres') return s.state === 'idle' || s.state === ''
  if (engine === 'redis') return false
  return s.state === 'Sleep' || s.state.startsWith('Sleep ')
}

// What lumio's own monitor reads: its statistics statements are not the user's work.
const MONITOR_STATEMENT = /^\s*(show\s+(global|all|replica|slave)|select[\s\S]*\b(pg_stat_|pg_blocking_pids|pg_is_in_recovery|information_schema\.(processlist|innodb_|tables)|performance_schema\.))/i

/** lumio's own pool sessions that are idle or reading the monitor's statistics. */
export function isOwnNoise(engine: string, s: SessionInfo): boolean {
  return !!s.own && (isIdle(engine, s) || MONITOR_STATEMENT.test(s.query))
}

export interface SessionView {
  hideIdle: boolean
  hideOwn: boolean
  /** Sessions that block others stay visible whatever the switches say. */
  keep?: ReadonlySet<string>
}

export function visibleSessions(engine: string, list: readonly SessionInfo[], view: SessionView): SessionInfo[] {
  return list.filter((s) => {
    if (view.keep?.has(s.id)) return true
    if (view.hideOwn && isOwnNoise(engine, s)) return false
    if (view.hideIdle && isIdle(engine, s)) return false
    return true
  })
}

/** A statement running at least `threshold` seconds (0 or less: no highlight). */
export function isLongRunning(engine: string, s: SessionInfo, threshold: number): boolean {
  return threshold > 0 && !isIdle(engine, s) && engine !== 'redis' && s.duration_seconds >= threshold
}

export type GroupBy = 'user' | 'database' | 'client'

export interface SessionGroup {
  key: string
  count: number
  /** Sessions of the group that are not idle. */
  busy: number
}

/** The client's host without its port ("10.0.0.5:51234" → "10.0.0.5", "[::1]:5000" → "::1"). */
export function clientHost(client: string): string {
  const v6 = /^\[(.*)\]:\d+$/.exec(client)
  if (v6) return v6[1] ?? client
  const m = /^([^:]+):\d+$/.exec(client)
  return m?.[1] ?? client
}

/** Sessions counted per user, database or client host, the largest group first. */
export function groupSessions(engine: string, list: readonly SessionInfo[], by: GroupBy): SessionGroup[] {
  const groups = new Map<string, SessionGroup>()
  for (const s of list) {
    const key = by === 'client' ? clientHost(s.client) : s[by]
    const g = groups.get(key) ?? { key, count: 0, busy: 0 }
    g.count++
    if (!isIdle(engine, s)) g.busy++
    groups.set(key, g)
  }
  return [...groups.values()].sort((a, b) => b.count - a.count || a.key.localeCompare(b.key))
}

/** One session in the blocking forest. */
export interface LockNode {
  id: string
  user: string
  query: string
  /** What it waits for (lock mode and object); empty for a root blocker. */
  waitsFor: string
  waitSeconds: number | null
  /** A session that blocks others and waits on nobody: the one to end. */
  root: boolean
  /** A Redis client blocked on data, with no other client to blame. */
  blockedOnData: boolean
  children: LockNode[]
}

/** Root blockers (sessions that block others and wait on nobody) with their waiters beneath them.
 *  A session waiting on several blockers appears under each; a wait cycle (a deadlock about to be
 *  broken by the server) is cut where it would repeat a session. */
export function lockForest(locks: readonly LockWait[]): LockNode[] {
  const waitsOn = new Map<string, LockWait[]>()
  const blocks = new Map<string, LockWait[]>()
  for (const l of locks) {
    if (!l.blocking_id) continue
    waitsOn.set(l.waiting_id, [...(waitsOn.get(l.waiting_id) ?? []), l])
    blocks.set(l.blocking_id, [...(blocks.get(l.blocking_id) ?? []), l])
  }
  const blockerInfo = (id: string) => {
    const l = blocks.get(id)?.[0]
    return { user: l?.blocking_user ?? '', query: l?.blocking_query ?? '' }
  }
  const build = (id: string, via: LockWait | null, path: Set<string>): LockNode => {
    const info = via ? { user: via.waiting_user, query: via.waiting_query } : blockerInfo(id)
    const node: LockNode = {
      id,
      user: info.user,
      query: info.query,
      waitsFor: via ? [via.mode, via.object].filter(Boolean).join(' · ') : '',
      waitSeconds: via ? via.wait_seconds : null,
      root: !via && !waitsOn.has(id),
      blockedOnData: false,
      children: [],
    }
    const next = new Set(path).add(id)
    for (const w of blocks.get(id) ?? []) if (!next.has(w.waiting_id)) node.children.push(build(w.waiting_id, w, next))
    return node
  }
  let rootIds = [...blocks.keys()].filter((id) => !waitsOn.has(id))
  // Every blocker waits in a cycle: start from the one seen first so the chain still shows.
  if (!rootIds.length && blocks.size) rootIds = [locks.find((l) => l.blocking_id)!.blocking_id]
  const forest = rootIds.map((id) => build(id, null, new Set()))
  for (const l of locks) {
    if (l.blocking_id) continue
    forest.push({
      id: l.waiting_id,
      user: l.waiting_user,
      query: l.waiting_query,
      waitsFor: [l.mode, l.object].filter(Boolean).join(' · '),
      waitSeconds: l.wait_seconds,
      root: false,
      blockedOnData: true,
      children: [],
    })
  }
  return forest
}

/** The forest as rows with their depth, parents before children, for a flat table. */
export function flattenForest(forest: readonly LockNode[], depth = 0): { depth: number; node: LockNode }[] {
  return forest.flatMap((n) => [{ depth, node: n }, ...flattenForest(n.children, depth + 1)])
}

/** Ids of the sessions that block someone. */
export function blockerIds(locks: readonly LockWait[]): Set<string> {
  return new Set(locks.map((l) => l.blocking_id).filter(Boolean))
}
