// The object tree's context menu as one table: which entries a node offers
// (by node kind and the connection's engine) and what each does. Adding an
// entry is one row; the panel carries out the actions.
import type { DropdownOption } from 'naive-ui'
import type { ObjectActionName } from '@/api'
import type { ExportTarget } from '@/stores/exportDialog'
import type { ToolTab } from '@/stores/workspace'
import { hasSchemas, isRedis } from '@/utils/engines'
import type { NodeRef, TreeNode } from '@/utils/tree'

type Kind = NodeRef['type']
type RefOf<K extends Kind> = Extract<NodeRef, { type: K }>

export interface TreeMenuActions {
  refresh(nodeKey: string): Promise<void>
  openSql(connId: number, database?: string): void
  openTool(kind: ToolTab['kind'], connId: number, database?: string): void
  openTable(r: RefOf<'table'>): void
  openExport(target: ExportTarget): void
  openCsvImport(r: RefOf<'table'>): void
  testConnection(connId: number): Promise<void>
  editConnection(connId: number): void
  /** Closes the connection's pool, then refreshes its node. */
  closePool(connId: number, nodeKey: string): Promise<void>
  deleteConnection(connId: number): void
  createDatabase(connId: number, nodeKey: string): void
  createSchema(connId: number, database: string, nodeKey: string): void
  dropDatabase(connId: number, database: string): void
  dropSchema(connId: number, database: string, schema: string): void
  /** Schema objects and the structure editor. */
  editStructure(r: RefOf<'table'>): void
  createTable(connId: number, database: string, schema: string): void
  showDefinition(r: RefOf<'object'>): void
  objectAction(node: TreeNode, action: ObjectActionName): void
}

export interface MenuEntry {
  key: string
  /** Empty for a divider. */
  label: string
  kinds: readonly Kind[]
  /** Left out: every engine. */
  when?: (engine: string | undefined) => boolean
  run?: (actions: TreeMenuActions, node: TreeNode) => unknown
  /** Left out: every node of its kinds. */
  only?: (node: TreeNode) => boolean
  /** The entry writes: disabled, with the reason, where the server refuses writes. */
  writes?: boolean
}

// Rows only ever run for nodes of their own kinds, so the cast is safe.
function entry<K extends Kind>(
  key: string,
  label: string,
  kinds: readonly K[],
  run: (a: TreeMenuActions, r: RefOf<K>, node: TreeNode) => unknown,
  when?: (engine: string | undefined) => boolean,
): MenuEntry {
  return { key, label, kinds, when, run: (a, node) => run(a, node.ref as RefOf<K>, node) }
}

const isSql = (engine: string | undefined) => !isRedis(engine)

function exportTarget(r: RefOf<'db' | 'schema' | 'table'>): ExportTarget {
  switch (r.type) {
    case 'db':
      return { connId: r.connId, scope: 'objects', database: r.database }
    case 'schema':
      return { connId: r.connId, scope: 'objects', database: r.database, schema: r.schema }
    case 'table':
      return { connId: r.connId, scope: 'table', database: r.database, schema: r.schema, table: r.table.name }
  }
}

const isPlainTable = (n: TreeNode) => n.ref.type === 'table' && n.ref.table.type === 'table'
const isRelation = (n: TreeNode) => n.ref.type === 'table' && n.ref.table.type !== 'foreign_table' && n.ref.table.type !== 'other'
const DROPPABLE = new Set(['function', 'procedure', 'trigger', 'sequence', 'event', 'index'])
const isDroppable = (n: TreeNode) =>
  n.ref.type === 'object' && DROPPABLE.has(n.ref.object.kind) && !(n.ref.object.kind === 'index' && n.ref.object.name === 'PRIMARY')

// Schema objects, the structure editor and object actions, in one block.
const OBJECT_ROWS: readonly MenuEntry[] = [
  entry('definition', '查看定义', ['object'], (a, r) => a.showDefinition(r)),
  { ...entry('structure', '编辑表结构', ['table'], (a, r) => a.editStructure(r)), only: isPlainTable },
  entry('create-table', '新建表', ['db'], (a, r) => a.createTable(r.connId, r.database, r.database), (e) => isSql(e) && !hasSchemas(e)),
  entry('create-table', '新建表', ['schema'], (a, r) => a.createTable(r.connId, r.database, r.schema)),
  entry('refresh', '刷新', ['group'], (a, _r, n) => a.refresh(n.key)),
  { ...entry('rename', '重命名…', ['table'], (a, _r, n) => a.objectAction(n, 'rename')), only: isRelation, writes: true },
  { ...entry('empty', '清空表（DELETE）', ['table'], (a, _r, n) => a.objectAction(n, 'empty')), only: isPlainTable, writes: true },
  { ...entry('truncate', '截断表（TRUNCATE）', ['table'], (a, _r, n) => a.objectAction(n, 'truncate')), only: isPlainTable, writes: true },
  { ...entry('drop-table', '删除…', ['table'], (a, _r, n) => a.objectAction(n, 'drop')), only: isRelation, writes: true },
  { ...entry('drop-object', '删除…', ['object'], (a, _r, n) => a.objectAction(n, 'drop')), only: isDroppable, writes: true },
]

/** In menu order; a node shows the rows of its kind that its engine allows. */
export const TREE_MENU: readonly MenuEntry[] = [
  entry('open', '打开数据', ['table'], (a, r) => a.openTable(r)),
  entry('sql', '新建查询', ['conn', 'db'], (a, r) => a.openSql(r.connId, r.type === 'db' ? r.database : undefined), isSql),
  entry('script', '运行 SQL 文件', ['conn', 'db'], (a, r) => a.openTool('script', r.connId, r.type === 'db' ? r.database : undefined), isSql),
  entry('redis', '浏览键', ['conn'], (a, r) => a.openTool('redis', r.connId), isRedis),
  entry('monitor', '监控', ['conn'], (a, r) => a.openTool('monitor', r.connId)),
  entry('test', '测试连接', ['conn'], (a, r) => a.testConnection(r.connId)),
  entry('edit', '编辑连接', ['conn'], (a, r) => a.editConnection(r.connId)),
  entry('export', '导出…', ['db', 'schema', 'table'], (a, r) => a.openExport(exportTarget(r))),
  // Rows go into tables only, not into views.
  { ...entry('import-csv', '导入 CSV…', ['table'], (a, r) => a.openCsvImport(r), isSql), only: isPlainTable, writes: true },
  entry('create-db', '新建数据库', ['conn'], (a, r, n) => a.createDatabase(r.connId, n.key), isSql),
  entry('create-schema', '新建模式', ['db'], (a, r, n) => a.createSchema(r.connId, r.database, n.key), hasSchemas),
  entry('refresh', '刷新', ['conn', 'db', 'schema'], (a, _r, n) => a.refresh(n.key)),
  entry('refresh', '刷新列', ['table'], (a, _r, n) => a.refresh(n.key)),
  entry('close', '断开（关闭连接池）', ['conn'], (a, r, n) => a.closePool(r.connId, n.key)),
  ...OBJECT_ROWS,
  { key: 'd1', label: '', kinds: ['conn', 'db', 'schema'] },
  entry('delete', '删除连接', ['conn'], (a, r) => a.deleteConnection(r.connId)),
  entry('drop-db', '删除数据库', ['db'], (a, r) => a.dropDatabase(r.connId, r.database)),
  entry('drop-schema', '删除模式', ['schema'], (a, r) => a.dropSchema(r.connId, r.database, r.schema)),
]

/** The entries a node offers, given its connection's engine. */
export function menuFor(node: TreeNode, engine: string | undefined): MenuEntry[] {
  return TREE_MENU.filter(
    (e) => e.kinds.includes(node.ref.type) && (!e.when || e.when(engine)) && (!e.only || e.only(node)),
  )
}

/** `writeRefused`: why the server refuses writes, shown on the entries that write. */
export function dropdownOptions(entries: readonly MenuEntry[], writeRefused = ''): DropdownOption[] {
  return entries.map((e) => {
    if (!e.run) return { type: 'divider', key: e.key }
    if (e.writes && writeRefused) return { key: e.key, label: e.label, disabled: true, props: { title: writeRefused } }
    return { key: e.key, label: e.label }
  })
}
