import { ref } from 'vue'
import { errorMessage, schemaApi, type ConnectionView } from '@/api'
import { hasSchemas } from '@/utils/engines'
import {
  columnNodes,
  connectionNode,
  databaseNodes,
  noteNode,
  schemaNodes,
  tableNodes,
  type TreeNode,
} from '@/utils/tree'

/** The look-ups the tree needs; the schema API unless a test brings its own. */
export type TreeApi = Pick<typeof schemaApi, 'databases' | 'schemas' | 'tables' | 'columns'>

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
export function useConnectionTree(connections: () => ConnectionView[], api: TreeApi = schemaApi, storageKey?: string) {
  const roots = ref<TreeNode[]>([])
  // With a storage key the open branches outlive a reload: they are fetched
  // again as their parents load.
  const expanded = ref<string[]>(savedKeys(storageKey))

  function save() {
    if (!storageKey) return
    try {
      localStorage.setItem(storageKey, JSON.stringify(expanded.value.slice(-MAX_SAVED_KEYS)))
    } catch {
      /* not kept */
    }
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
        return tableNodes(r.connId, r.database, r.database, await api.tables(r.connId, r.database, r.database))
      case 'schema':
        return tableNodes(r.connId, r.database, r.schema, await api.tables(r.connId, r.database, r.schema))
      case 'table':
        return columnNodes(
          r.connId,
          node.key,
          await api.columns(r.connId, { database: r.database, schema: r.schema, table: r.table.name }),
        )
      default:
        return []
    }
  }

  // Unloaded branches carry one placeholder child so the tree can expand them;
  // the real children are fetched when the branch is first expanded.
  function withPlaceholder(nodes: TreeNode[]): TreeNode[] {
    return nodes.map((n) => (n.isLeaf ? n : { ...n, children: [noteNode(n.key, LOADING)] }))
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

  return { roots, expanded, rebuildRoots, onExpand, refreshNode, findNode }
}
