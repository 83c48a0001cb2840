import { describe, expect, it } from 'vitest'
import { formatCount, tableNodes } from './tree'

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
