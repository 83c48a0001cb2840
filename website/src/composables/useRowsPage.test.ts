import { describe, expect, it, vi, beforeEach } from 'vitest'
import type { RowPage } from '@/api'

const rows = vi.fn()
vi.mock('@/api', async (orig) => ({
  ...(await orig<typeof import('@/api')>()),
  dataApi: { rows: (...a: unknown[]) => rows(...a) },
  schemaApi: { columns: vi.fn().mockResolvedValue([]) },
}))

const { useRowsPage } = await import('./useRowsPage')
const { ApiError } = await import('@/api')

function page(n: number, size = 100): RowPage {
  return {
    result: { kind: 'rows', columns: ['id'], rows: [[n]], affected: 1, duration_ms: 1, truncated: false, statement: '' },
    page: n,
    page_size: size,
    total: 500,
  }
}

describe('useRowsPage', () => {
  beforeEach(() => rows.mockReset())

  it('an older answer arriving after a newer request is dropped', async () => {
    let resolveFirst!: (p: RowPage) => void
    rows.mockImplementationOnce(() => new Promise<RowPage>((r) => (resolveFirst = r)))
    rows.mockImplementationOnce(async () => page(2))
    const r = useRowsPage(1, { table: 't' })
    const first = r.goTo(1)
    await r.goTo(2)
    resolveFirst(page(1))
    await first
    expect(r.page.value).toBe(2)
    expect(r.data.value?.result.rows).toEqual([[2]])
    expect(r.loading.value).toBe(false)
    // The first request was told to stop.
    expect((rows.mock.calls[0]![2] as AbortSignal).aborted).toBe(true)
  })

  it('sends sort, direction and trimmed filter, resets to page 1 and adopts the clamped size', async () => {
    rows.mockResolvedValue(page(1, 1000))
    const r = useRowsPage(7, { database: 'shop', table: 'orders' })
    r.page.value = 4
    await r.applyFilter('  status = 1 ')
    await r.sortBy('id', 'desc')
    expect(rows).toHaveBeenLastCalledWith(
      7,
      expect.objectContaining({ database: 'shop', table: 'orders', page: 1, order_by: 'id', order_dir: 'desc', filter: 'status = 1' }),
      expect.anything(),
    )
    expect(r.pageSize.value).toBe(1000)
  })

  it('a failure keeps the last page and shows the server message', async () => {
    rows.mockResolvedValueOnce(page(1))
    rows.mockRejectedValueOnce(new ApiError('api', '排序列 Name 不存在', 400, 40000))
    const r = useRowsPage(1, { table: 't' })
    await r.load()
    await r.sortBy('Name')
    expect(r.error.value).toBe('排序列 Name 不存在')
    expect(r.data.value?.result.rows).toEqual([[1]])
  })
})
