import { describe, expect, it, vi } from 'vitest'
import { configureApi } from '@/api'
import { memoryTokenStore } from '@/api/tokens'
import { useExport } from './useExport'

function serve(status: number, body: unknown) {
  const sent: { url: string; body: unknown }[] = []
  configureApi({
    tokens: memoryTokenStore('tok'),
    fetch: async (input, init = {}) => {
      sent.push({ url: String(input), body: JSON.parse(String(init.body)) })
      return new Response(JSON.stringify(body), { status })
    },
  })
  return sent
}

describe('useExport', () => {
  it('downloads through the ticket URL under the name the server chose', async () => {
    const ticket = { expires_in: 120, filename: '订单.csv', format: 'csv', ticket: 't', url: '/api/v1/export/download?ticket=t' }
    const sent = serve(200, { code: 0, message: 'ok', data: ticket })
    const download = vi.fn()
    const ex = useExport(download)
    await ex.start(7, { scope: 'table', format: 'csv', table: '订单' })
    expect(sent).toStrictEqual([{ url: '/api/v1/connections/7/export', body: { scope: 'table', format: 'csv', table: '订单' } }])
    expect(download).toHaveBeenCalledWith(ticket.url, '订单.csv')
    expect([ex.started.value, ex.error.value, ex.busy.value]).toStrictEqual([ticket, null, false])
  })

  it("keeps the server's message and downloads nothing when no ticket is made", async () => {
    serve(400, { code: 40000, message: '只能导出会返回结果集的语句' })
    const download = vi.fn()
    const ex = useExport(download)
    await ex.start(7, { scope: 'query', format: 'json', statement: 'UPDATE t SET a = 1' })
    expect(download).not.toHaveBeenCalled()
    expect([ex.started.value, ex.error.value, ex.busy.value]).toStrictEqual([null, '只能导出会返回结果集的语句', false])
  })
})
