import { describe, expect, it } from 'vitest'
import { filterTree, formatCount, groupNodes, schemaGroupKinds, tableNodes } from './tree'

describe('formatCount', () => {
  it.each([
    [0, '0'],
    [9999, '9999'],
    [12_345, '1.2万'],
    [1_234_567, '123万'],
    [340_000_000, '3.4亿'],
  ])('%d → %s', (n, s) => expect(formatCount(n)).toBe(s))
})

describe('tableNodes', () => {
  it('keys are unique per schema and hints name views, estimates and comments', () => {
    const nodes = tableNodes(1, 'shop', 'public', [
      { name: 'orders', schema: 'public', type: 'table', rows: 25_000, comment: '订单' },
      { name: 'v_orders', schema: 'public', type: 'view', rows: 0 },
      { name: 'empty', schema: 'public', type: 'table', rows: 0 },
    ])
    expect(nodes.map((n) => n.hint)).toEqual(['约 2.5万 行 · 订单', '视图', undefined])
    expect(new Set(nodes.map((n) => n.key)).size).toBe(3)
  })
})

describe('object folders', () => {
  const objects = [
    { kind: 'function' as const, name: 'add_one(integer)' },
    { kind: 'trigger' as const, name: 'audit', table: 'orders', detail: 'orders' },
    { kind: 'trigger' as const, name: 'audit', table: 'items', detail: 'items' },
  ]

  it('counts every kind of the engine, empty ones too at schema level', () => {
    const groups = groupNodes(1, 'db', 'public', 's:1:db:public', objects, schemaGroupKinds('postgres'), { keepEmpty: true })
    expect(groups.map((g) => [g.label, g.hint])).toEqual([
      ['函数', '1'],
      ['存储过程', '0'],
      ['触发器', '2'],
      ['序列', '0'],
      ['类型', '0'],
    ])
    // Two triggers of one name on different tables stay two nodes.
    const triggers = groups[2]!.children!
    expect(new Set(triggers.map((n) => n.key)).size).toBe(2)
    expect(groups[1]!.children!.map((n) => n.ref.type)).toEqual(['note'])
  })

  it('leaves out empty folders under a table', () => {
    const groups = groupNodes(1, 'db', 'public', 't', objects, ['index', 'trigger'], { keepEmpty: false, table: 'orders' })
    expect(groups.map((g) => g.label)).toEqual(['触发器'])
  })
})

describe('filterTree', () => {
  const tables = tableNodes(1, 'db', 'public', [
    { name: 'orders', schema: 'public', type: 'table', rows: 0 },
    { name: 'Order_Items', schema: 'public', type: 'table', rows: 0 },
  ])
  const groups = groupNodes(1, 'db', 'public', 's', [{ kind: 'function', name: 'reorder()' }], ['function'], { keepEmpty: true })
  const schema = { key: 's', label: 'public', isLeaf: false, ref: { type: 'schema' as const, connId: 1, database: 'db', schema: 'public' }, children: [...tables, ...groups] }

  it('keeps matches at every loaded level with the branches above them, and opens those', () => {
    const out = filterTree([schema], 'ORDER')
    expect(out.nodes[0]!.children!.map((n) => n.label)).toEqual(['orders', 'Order_Items', '函数'])
    expect(out.nodes[0]!.children![2]!.children!.map((n) => n.label)).toEqual(['reorder()'])
    expect(out.expand).toEqual(['s:g:function', 's'])
  })

  it('gives everything back for an empty query and nothing for no match', () => {
    expect(filterTree([schema], ' ').nodes).toEqual([schema])
    expect(filterTree([schema], 'zzz').nodes).toEqual([])
  })
})
