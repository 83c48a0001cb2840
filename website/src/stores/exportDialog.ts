import { defineStore } from 'pinia'
import { ref } from 'vue'

/** What the export dialog is asked to export; the dialog fills in format and switches. */
export interface ExportTarget {
  connId: number
  scope: 'table' | 'query' | 'objects'
  database?: string
  schema?: string
  table?: string
  query?: string
  /** Table scope: the WHERE condition the table tab shows its rows with. */
  filter?: string
}

/** One export dialog for the whole shell, opened from the tree, a table tab or a query result. */
export const useExportDialogStore = defineStore('exportDialog', () => {
  const request = ref<ExportTarget | null>(null)
  function open(t: ExportTarget) {
    request.value = { ...t }
  }
  function close() {
    request.value = null
  }
  return { request, open, close }
})
