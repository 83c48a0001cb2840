import { describe, expect, it } from 'vitest'
import type { ConnectionView } from '@/api'
import { columnNodes, connectionNode, databaseNodes, groupNodes, noteNode, schemaNodes, tableNodes, type TreeNode } from '@/utils/tree'
import { dropdownOptions, menuFor, type TreeMenuActions } from './treeMenu'

const conn = connectionNode({ id: 1, name: 'c', engine: 'mysql', host: 'h', port: 1 } as ConnectionView)
const db = databaseNodes(1, [{ name: 'shop' }])[0]!
const schema = schemaNodes(1, 'shop', ['public'])[0]!
const table = tableNodes(1, 'shop', 'public', [{ name: 'orders', schema: 'public', type: 'table', rows: 0 }])[0]!
const column = columnNodes(1, table.key, [{ name: 'id', data_type: 'int', nullable: false, primary_key: true, position: 1 }])[0]!

const view = tableNodes(1, 'shop', 'public', [{ name: 'v', schema: 'public', type: 'view', rows: 0 }])[0]!
const [group] = groupNodes(1, 'shop', 'public', table.key, [
  { kind: 'trigger', name: 'audit', table: 'orders' },
  { kind: 'index', name: 'PRIMARY', table: 'orders' },
], ['trigger', 'index'], { keepEmpty: false, table: 'orders' })
const trigger = group!.children![0]!
const primary = groupNodes(1, 'shop', 'shop', table.key, [{ kind: 'index', name: 'PRIMARY', table: 'orders' }], ['index'], {
  keepEmpty: false,
})[0]!.children![0]!

const nodes: Record<string, TreeNode> = {
  conn,
  db,
  schema,
  table,
  column,
  view,
  group: group!,
  trigger,
  primary,
  note: noteNode(conn.key, '（空）'),
}

const labels = (node: TreeNode, engine: string | undefined) => menuFor(node, engine).map((e) => (e.run ? e.label : '—'))

describe('tree context menu', () => {
  it.each([
    ['conn', 'mysql', ['新建查询', '运行 SQL 文件', '监控', '测试连接', '编辑连接', '新建数据库', '刷新', '断开（关闭连接池）', '—', '删除连接']],
    ['conn', 'redis', ['浏览键', '监控', '测试连接', '编辑连接', '刷新', '断开（关闭连接池）', '—', '删除连接']],
    ['db', 'postgres', ['新建查询', '运行 SQL 文件', '导出…', '新建模式', '刷新', '—', '删除数据库']],
    ['db', 'mysql', ['新建查询', '运行 SQL 文件', '导出…', '刷新', '新建表', '—', '删除数据库']],
    ['schema', 'postgres', ['导出…', '刷新', '新建表', '—', '删除模式']],
    ['table', 'mysql', ['打开数据', '导出…', '导入 CSV…', '刷新列', '编辑表结构', '重命名…', '清空表（DELETE）', '截断表（TRUNCATE）', '删除…']],
    ['table', 'postgres', ['打开数据', '导出…', '导入 CSV…', '刷新列', '编辑表结构', '重命名…', '清空表（DELETE）', '截断表（TRUNCATE）', '删除…']],
    ['view', 'postgres', ['打开数据', '导出…', '刷新列', '重命名…', '删除…']],
    ['trigger', 'postgres', ['查看定义', '删除…']],
    ['primary', 'mysql', ['查看定义']],
    ['group', 'mysql', ['刷新']],
    ['column', 'mysql', []],
    ['note', undefined, []],
  ])('%s on %s', (kind, engine, expected) => {
    expect(labels(nodes[kind]!, engine)).toEqual(expected)
  })

  // Each entry hands the action the node's own coordinates.
  it.each([
    ['sql', 'conn', ['openSql', 1, undefined]],
    ['sql', 'db', ['openSql', 1, 'shop']],
    ['script', 'db', ['openTool', 'script', 1, 'shop']],
    ['create-db', 'conn', ['createDatabase', 1, 'c:1']],
    ['create-schema', 'db', ['createSchema', 1, 'shop', 'd:1:shop']],
    ['export', 'db', ['openExport', { connId: 1, scope: 'objects', database: 'shop' }]],
    ['export', 'schema', ['openExport', { connId: 1, scope: 'objects', database: 'shop', schema: 'public' }]],
    ['export', 'table', ['openExport', { connId: 1, scope: 'table', database: 'shop', schema: 'public', table: 'orders' }]],
    ['import-csv', 'table', ['openCsvImport', table.ref]],
    ['refresh', 'table', ['refresh', 't:1:shop:public:orders']],
    ['drop-db', 'db', ['dropDatabase', 1, 'shop']],
    ['drop-schema', 'schema', ['dropSchema', 1, 'shop', 'public']],
    ['create-table', 'schema', ['createTable', 1, 'shop', 'public']],
    ['definition', 'trigger', ['showDefinition', trigger.ref]],
  ])('%s on %s', (key, kind, call) => {
    const node = nodes[kind]!
    const calls: unknown[][] = []
    const actions = new Proxy({} as TreeMenuActions, {
      get: (_t, name) => (...args: unknown[]) => calls.push([name, ...args]),
    })
    menuFor(node, 'postgres')
      .find((e) => e.key === key)!
      .run!(actions, node)
    expect(calls).toEqual([call])
  })

  it('shows the entries that write as disabled, with the reason, where writes are refused', () => {
    const options = dropdownOptions(menuFor(table, 'mysql'), '只读')
    expect(options.filter((o) => o.disabled).map((o) => o.label)).toEqual([
      '导入 CSV…',
      '重命名…',
      '清空表（DELETE）',
      '截断表（TRUNCATE）',
      '删除…',
    ])
    expect(options.find((o) => o.key === 'drop-table')?.props).toEqual({ title: '只读' })
    expect(dropdownOptions(menuFor(table, 'mysql')).some((o) => o.disabled)).toBe(false)
  })
})
