import { ref, shallowRef } from 'vue'
import { errorMessage, exportApi, type ExportRequest, type ExportTicket } from '@/api'

/**
 * Hands the ticket's URL to the browser as a plain link, so the file streams
 * to disk instead of through memory. The download attribute keeps the page in
 * place should the server answer with an error instead of the file.
 */
export function openDownload(url: string, filename: string) {
  const a = document.createElement('a')
  a.href = url
  a.download = filename
  a.style.display = 'none'
  document.body.appendChild(a)
  a.click()
  a.remove()
}

/** One export at a time: ask for a ticket, then let the browser fetch the file. */
export function useExport(download = openDownload) {
  const busy = ref(false)
  const error = ref<string | null>(null)
  const started = shallowRef<ExportTicket | null>(null)

  async function start(connId: number, req: ExportRequest): Promise<ExportTicket | null> {
    busy.value = true
    error.value = null
    started.value = null
    try {
      const ticket = await exportApi.ticket(connId, req)
      download(ticket.url, ticket.filename)
      started.value = ticket
      return ticket
    } catch (e) {
      error.value = errorMessage(e)
      return null
    } finally {
      busy.value = false
    }
  }

  return { busy, error, started, start }
}
