import { defineStore } from 'pinia'
import { ref, watch } from 'vue'

/** Where a table tab was: restored with the tab after a reload. */
export interface TableView {
  page: number
  page_size: number
  order_by?: string
  order_dir?: 'asc' | 'desc'
  filter?: string
}

export interface TableTab {
  key: string
  kind: 'table'
  connId: number
  title: string
  database?: string
  schema?: string
  table: string
  objectType: string
  view?: TableView
}

export interface SqlTab {
  key: string
  kind: 'sql'
  connId: number
  title: string
  database?: string
  sql: string
}

/** A tool that works on a whole connection (or one database of it): script runner, monitor, Redis browser. */
export interface ToolTab {
  key: string
  kind: 'script' | 'monitor' | 'redis'
  connId: number
  title: string
  database?: string
}

/** The structure editor of one table, or of a table being created (empty `table`). */
export interface StructureTab {
  key: string
  kind: 'structure'
  connId: number
  title: string
  database?: string
  schema?: string
  table: string
}

export type WorkTab = TableTab | SqlTab | ToolTab | StructureTab

const TOOL_TITLES: Record<ToolTab['kind'], string> = { script: '运行 SQL 文件', monitor: '监控', redis: 'Redis' }

const STORE_KEY = 'lumio.workspace'
/** SQL tabs put aside at logout or when the session ended, offered again after the next login. */
export const DRAFTS_KEY = 'lumio.sqlDrafts'
const MAX_DRAFTS = 30

export interface SqlDraft {
  connId: number
  title: string
  database?: string
  sql: string
}

function readDrafts(): SqlDraft[] {
  try {
    const v = JSON.parse(localStorage.getItem(DRAFTS_KEY) ?? '[]') as unknown
    return Array.isArray(v) ? (v as SqlDraft[]).filter((d) => d && typeof d.sql === 'string' && typeof d.connId === 'number') : []
  } catch {
    return []
  }
}

function writeDrafts(drafts: SqlDraft[]) {
  try {
    if (drafts.length) localStorage.setItem(DRAFTS_KEY, JSON.stringify(drafts.slice(-MAX_DRAFTS)))
    else localStorage.removeItem(DRAFTS_KEY)
  } catch {
    /* not kept */
  }
}

/**
 * The table qualified by its database (and schema), then the connection, so
 * `public.film` from two servers or two databases are told apart.
 */
export function tableTitle(t: { database?: string; schema?: string; table: string }, connName?: string): string {
  const where = [t.database, t.schema && t.schema !== t.database ? t.schema : undefined].filter(Boolean).join('.')
  return [[where, t.table].filter(Boolean).join('.'), connName].filter(Boolean).join(' · ')
}

function restore(): { tabs: WorkTab[]; active: string | null } {
  try {
    const raw = sessionStorage.getItem(STORE_KEY)
    if (raw) {
      const v = JSON.parse(raw) as { tabs?: WorkTab[]; active?: string | null }
      if (Array.isArray(v.tabs)) return { tabs: v.tabs, active: v.active ?? null }
    }
  } catch {
    /* a broken saved state only costs the open tabs */
  }
  return { tabs: [], active: null }
}

/** The tabs on the right: open tables and SQL editors, kept across reloads. */
export const useWorkspaceStore = defineStore('workspace', () => {
  const saved = restore()
  const tabs = ref<WorkTab[]>(saved.tabs)
  const active = ref<string | null>(saved.active)
  let sqlCounter = tabs.value.filter((t) => t.kind === 'sql').length

  watch(
    [tabs, active],
    () => {
      try {
        sessionStorage.setItem(STORE_KEY, JSON.stringify({ tabs: tabs.value, active: active.value }))
      } catch {
        /* not persisted */
      }
    },
    { deep: true },
  )

  function openTable(t: Omit<TableTab, 'key' | 'kind' | 'title' | 'view'>, connName?: string) {
    const key = `table:${t.connId}:${t.database ?? ''}:${t.schema ?? ''}:${t.table}`
    if (!tabs.value.some((x) => x.key === key)) {
      tabs.value.push({ ...t, key, kind: 'table', title: tableTitle(t, connName) })
    }
    active.value = key
  }

  function openSql(connId: number, connName: string, database?: string, sql = '') {
    sqlCounter++
    const key = `sql:${connId}:${Date.now()}:${sqlCounter}`
    const title = [`SQL ${sqlCounter}`, connName, database].filter(Boolean).join(' · ')
    tabs.value.push({ key, kind: 'sql', connId, database, sql, title })
    active.value = key
  }

  /** One tab per tool, connection and database: opening it again brings the open one forward. */
  function openTool(kind: ToolTab['kind'], connId: number, connName: string, database?: string) {
    const key = `${kind}:${connId}:${database ?? ''}`
    if (!tabs.value.some((x) => x.key === key)) {
      const title = [TOOL_TITLES[kind], connName, database].filter(Boolean).join(' · ')
      tabs.value.push({ key, kind, connId, title, database })
    }
    active.value = key
  }

  /** One editor per table; a new table gets an editor of its own each time. */
  function openStructure(t: Omit<StructureTab, 'key' | 'kind' | 'title'>, connName?: string) {
    const key = t.table
      ? `structure:${t.connId}:${t.database ?? ''}:${t.schema ?? ''}:${t.table}`
      : `structure:${t.connId}:${t.database ?? ''}:${t.schema ?? ''}:new:${Date.now()}`
    if (!tabs.value.some((x) => x.key === key)) {
      const title = `${t.table ? '表结构' : '新建表'} · ${tableTitle({ ...t, table: t.table || '' }, connName)}`
      tabs.value.push({ ...t, key, kind: 'structure', title })
    }
    active.value = key
  }

  /** Asks the connection tree to reload one node (a table whose structure changed). */
  const treeRefresh = ref<{ key: string; n: number } | null>(null)
  function requestTreeRefresh(key: string) {
    treeRefresh.value = { key, n: (treeRefresh.value?.n ?? 0) + 1 }
  }

  function close(key: string) {
    const i = tabs.value.findIndex((t) => t.key === key)
    if (i < 0) return
    tabs.value.splice(i, 1)
    if (active.value === key) active.value = tabs.value[Math.min(i, tabs.value.length - 1)]?.key ?? null
  }

  function closeOthers(key: string) {
    tabs.value = tabs.value.filter((t) => t.key === key)
    active.value = tabs.value.length ? key : null
  }

  function closeAll() {
    tabs.value = []
    active.value = null
  }

  function updateTable(key: string, view: TableView) {
    const t = tabs.value.find((t) => t.key === key)
    if (t?.kind === 'table') t.view = view
  }

  /** A deleted connection takes its tabs with it. */
  function closeConnection(connId: number) {
    for (const t of tabs.value.filter((t) => t.connId === connId)) close(t.key)
  }

  /** Edits of an SQL tab go through the store so they are saved with it. */
  function updateSql(key: string, patch: Partial<Pick<SqlTab, 'sql' | 'database'>>) {
    const t = tabs.value.find((t) => t.key === key)
    if (t?.kind === 'sql') Object.assign(t, patch)
  }

  function reset() {
    tabs.value = []
    active.value = null
  }

  /**
   * Keeps the text of every SQL tab that has any (in this browser, beyond the
   * page's life), so logging out or an ended session loses no typed SQL.
   */
  function stashDrafts() {
    const have = readDrafts()
    const seen = new Set(have.map((d) => `${d.connId}\n${d.sql}`))
    for (const t of tabs.value) {
      if (t.kind !== 'sql' || !t.sql.trim() || seen.has(`${t.connId}\n${t.sql}`)) continue
      seen.add(`${t.connId}\n${t.sql}`)
      have.push({ connId: t.connId, title: t.title, database: t.database, sql: t.sql })
    }
    writeDrafts(have)
  }

  /** The kept drafts that no open tab already holds; those that are open are forgotten. */
  function pendingDrafts(): SqlDraft[] {
    const open = new Set(tabs.value.flatMap((t) => (t.kind === 'sql' ? [`${t.connId}\n${t.sql}`] : [])))
    const left = readDrafts().filter((d) => !open.has(`${d.connId}\n${d.sql}`))
    writeDrafts(left)
    return left
  }

  /** Opens the drafts again as SQL tabs (only those whose connection still exists), then forgets them. */
  function restoreDrafts(drafts: SqlDraft[], connExists: (id: number) => boolean) {
    for (const d of drafts) {
      if (!connExists(d.connId)) continue
      sqlCounter++
      const key = `sql:${d.connId}:${Date.now()}:${sqlCounter}`
      tabs.value.push({ key, kind: 'sql', connId: d.connId, database: d.database, sql: d.sql, title: d.title })
      active.value = key
    }
    writeDrafts([])
  }

  function discardDrafts() {
    writeDrafts([])
  }

  return {
    tabs,
    active,
    openTable,
    openSql,
    openTool,
    openStructure,
    treeRefresh,
    requestTreeRefresh,
    updateSql,
    updateTable,
    close,
    closeOthers,
    closeAll,
    closeConnection,
    reset,
    stashDrafts,
    pendingDrafts,
    restoreDrafts,
    discardDrafts,
  }
})
