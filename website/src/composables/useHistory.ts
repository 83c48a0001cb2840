// Statements run from the SQL editor and saved snippets, kept in the browser's
// IndexedDB per connection (idb-keyval: one list per key, updated in one
// transaction so two tabs appending at once lose nothing).
import { createStore, del, get, update, type UseStore } from 'idb-keyval'

export const HISTORY_CAP = 2000

export interface HistoryEntry {
  id: string
  sql: string
  database?: string
  /** Epoch milliseconds. */
  at: number
  duration_ms?: number
  rows?: number
  affected?: number
  error?: string
}

export interface Snippet {
  id: string
  name: string
  sql: string
  at: number
}

/** Newest first, at most cap entries. */
export function prepend<T>(list: readonly T[] | undefined, entry: T, cap: number): T[] {
  const out = [entry, ...(list ?? [])]
  if (out.length > cap) out.length = cap
  return out
}

/** Entries whose text (or database) contains every word of the query, case-insensitive. */
export function searchEntries<T extends { sql: string; database?: string; name?: string }>(list: readonly T[], query: string): T[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean)
  if (!words.length) return [...list]
  return list.filter((e) => {
    const hay = `${e.name ?? ''}\n${e.sql}\n${e.database ?? ''}`.toLowerCase()
    return words.every((w) => hay.includes(w))
  })
}

let store: UseStore | null = null
function db(): UseStore {
  store ??= createStore('lumio', 'editor')
  return store
}

const historyKey = (connId: number) => `history:${connId}`
const snippetKey = (connId: number) => `snippets:${connId}`

export function newId(): string {
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`
}

export const historyStore = {
  list: async (connId: number) => (await get<HistoryEntry[]>(historyKey(connId), db())) ?? [],
  add: (connId: number, e: Omit<HistoryEntry, 'id'>, cap = HISTORY_CAP) =>
    update<HistoryEntry[]>(historyKey(connId), (old) => prepend(old, { ...e, id: newId() }, cap), db()),
  clear: (connId: number) => del(historyKey(connId), db()),
  snippets: async (connId: number) => (await get<Snippet[]>(snippetKey(connId), db())) ?? [],
  saveSnippet: (connId: number, name: string, sql: string) =>
    update<Snippet[]>(
      snippetKey(connId),
      (old) => prepend((old ?? []).filter((s) => s.name !== name), { id: newId(), name, sql, at: Date.now() }, HISTORY_CAP),
      db(),
    ),
  removeSnippet: (connId: number, id: string) =>
    update<Snippet[]>(snippetKey(connId), (old) => (old ?? []).filter((s) => s.id !== id), db()),
}
