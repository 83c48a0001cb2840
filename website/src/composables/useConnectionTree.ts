import { ref } from 'vue'
import { errorMessage, objectsApi, schemaApi, type ConnectionView, type WriteState } from '@/api'
import { hasSchemas } from '@/utils/engines'
import {
  columnNodes,
  connectionNode,
  databaseNodes,
  groupNodes,
  noteNode,
  objectNodes,
  schemaGroupKinds,
  TABLE_GROUP_KINDS,
  schemaNodes,
  tableNodes,
  type TreeNode,
} from '@/utils/tree'

/** The look-ups the tree needs; the schema API unless a test brings its own. */
export type TreeApi = Pick<typeof schemaApi, 'databases' | 'schemas' | 'tables' | 'columns'> &
  Partial<Pick<typeof objectsApi, 'list' | 'ofTable'>>

const LOADING = '加载中…'

/** Where the web client keeps the tree's open branches, so a reload opens them again. */
export const TREE_EXPANDED_KEY = 'lumio.treeExpanded'
const MAX_SAVED_KEYS = 500

function savedKeys(storageKey: string | undefined): string[] {
  if (!storageKey) return []
  try {
    const v = JSON.parse(localStorage.getItem(storageKey) ?? '[]') as unknown
    return Array.isArray(v) ? v.filter((k): k is string => typeof k === 'string') : []
  } catch {
    return []
  }
}

/**
 * The object tree of the saved connections: connection → databases → schemas
 * (PostgreSQL) → tables and views → columns, each branch fetched when it is
 * first expanded and again when it is refreshed.
 */
export function useConnectionTree(connections: () => ConnectionView[], api: TreeApi = { ...schemaApi, ...objectsApi }, storageKey?: string) {
  const roots = ref<TreeNode[]>([])
  // With a storage key the open branches outlive a reload: they are fetched
  // again as their parents load.
  const expanded = ref<string[]>(savedKeys(storageKey))
  /** Per connection, whether its server lets lumio write (learnt with its objects). */
  const writeStates = ref<Record<number, WriteState>>({})

  function save() {
    if (!storageKey) return
    try {
      localStorage.setItem(storageKey, JSON.stringify(expanded.value.slice(-MAX_SAVED_KEYS)))
    } catch {
      /* not kept */
    }
  }

  /** Tables and views, then one folder per other kind of object with its count. */
  async function schemaChildren(connId: number, database: string, schema: string, key: string) {
    const [tables, objects] = await Promise.all([
      api.tables(connId, database, schema),
      api.list ? api.list(connId, { database, schema }) : undefined,
    ])
    const out = tableNodes(connId, database, schema, tables)
    if (!objects) return out
    writeStates.value[connId] = { writable: objects.writable, write_refused: objects.write_refused }
    // A schema that holds nothing at all reads "（空）" rather than a row of empty folders.
    if (!tables.length && !objects.objects.length) return out
    return out.concat(groupNodes(connId, database, schema, key, objects.objects, schemaGroupKinds(engineOf(connId)), { keepEmpty: true }))
  }

  /** Columns, then the table's indexes, foreign keys, triggers and partitions where it has any. */
  async function tableChildren(r: Extract<TreeNode['ref'], { type: 'table' }>, key: string) {
    const where = { database: r.database, schema: r.schema }
    const [columns, objects] = await Promise.all([
      api.columns(r.connId, { ...where, table: r.table.name }),
      api.ofTable ? api.ofTable(r.connId, where, r.table.name) : undefined,
    ])
    const out = columnNodes(r.connId, key, columns)
    if (!objects) return out
    return out.concat(
      groupNodes(r.connId, r.database, r.schema, key, objects.objects, TABLE_GROUP_KINDS, { keepEmpty: false, table: r.table.name }),
    )
  }

  function engineOf(connId: number) {
    return connections().find((c) => c.id === connId)?.engine
  }

  /** One root per saved connection; the branches of connections already shown stay loaded. */
  function rebuildRoots() {
    const old = new Map(roots.value.map((n) => [n.key, n]))
    roots.value = connections().map((c) => {
      const [fresh] = withPlaceholder([connectionNode(c)])
      const prev = old.get(fresh!.key)
      return prev ? { ...fresh!, children: prev.children } : fresh!
    })
    for (const n of roots.value) if (expanded.value.includes(n.key) && isUnloaded(n)) void loadChildren(n.key)
  }

  async function childrenOf(node: TreeNode): Promise<TreeNode[]> {
    const r = node.ref
    switch (r.type) {
      case 'conn':
        return databaseNodes(r.connId, await api.databases(r.connId))
      case 'db':
        if (hasSchemas(engineOf(r.connId))) {
          return schemaNodes(r.connId, r.database, await api.schemas(r.connId, r.database))
        }
        // MySQL: the database is the schema.
        return schemaChildren(r.connId, r.database, r.database, node.key)
      case 'schema':
        return schemaChildren(r.connId, r.database, r.schema, node.key)
      case 'table':
        return tableChildren(r, node.key)
      case 'group': {
        // A refreshed folder asks again for the objects of its schema or table.
        const where = { database: r.database, schema: r.schema }
        const all = r.table
          ? await api.ofTable?.(r.connId, where, r.table)
          : await api.list?.(r.connId, where)
        return objectNodes(r.connId, r.database, r.schema, node.key, (all?.objects ?? []).filter((o) => o.kind === r.kind))
      }
      default:
        return []
    }
  }

  // Unloaded branches carry one placeholder child so the tree can expand them;
  // the real children are fetched when the branch is first expanded.
  function withPlaceholder(nodes: TreeNode[]): TreeNode[] {
    return nodes.map((n) => (n.isLeaf || n.children ? n : { ...n, children: [noteNode(n.key, LOADING)] }))
  }

  function isUnloaded(n: TreeNode) {
    return (
      !n.isLeaf &&
      (!n.children || (n.children.length === 1 && n.children[0]!.key === `${n.key}:note` && n.children[0]!.label === LOADING))
    )
  }

  async function loadChildren(key: string) {
    const start = findNode(key)
    if (!start) return
    let kids: TreeNode[]
    try {
      kids = withPlaceholder(await childrenOf(start))
      if (!kids.length) kids = [noteNode(key, '（空）')]
    } catch (e) {
      // Shown in place, so the failure stays next to what failed.
      kids = [noteNode(key, errorMessage(e))]
    }
    const node = findNode(key)
    if (!node) return
    node.children = kids
    // Branches that were open before a refresh open again with fresh contents.
    for (const k of kids) if (expanded.value.includes(k.key) && isUnloaded(k)) void loadChildren(k.key)
  }

  /** The tree's new expanded keys; branches opened for the first time are fetched. */
  function onExpand(keys: string[]) {
    const added = keys.filter((k) => !expanded.value.includes(k))
    expanded.value = keys
    save()
    for (const k of added) {
      const n = findNode(k)
      if (n && isUnloaded(n)) void loadChildren(k)
    }
  }

  function findNode(key: string, list: TreeNode[] = roots.value): TreeNode | undefined {
    for (const n of list) {
      if (n.key === key) return n
      const hit = n.children && findNode(key, n.children)
      if (hit) return hit
    }
    return undefined
  }

  // The expanded keys of the branch's descendants stay as they are, also for
  // objects that are gone (a dropped database). Taking exactly one key away
  // together with its node leaves the tree's collapse animation waiting for a
  // node that no longer exists, and the tree stops redrawing. A key left behind
  // for a vanished node does nothing; one whose node comes back reopens it.
  async function refreshNode(key: string) {
    const node = findNode(key)
    if (!node || node.isLeaf) return
    node.children = [noteNode(key, LOADING)]
    if (expanded.value.includes(key)) await loadChildren(key)
  }

  return { roots, expanded, writeStates, rebuildRoots, onExpand, refreshNode, findNode }
}
