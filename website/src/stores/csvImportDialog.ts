import { defineStore } from 'pinia'
import { ref } from 'vue'

/** The table a CSV import goes into. */
export interface CsvImportTarget {
  connId: number
  database?: string
  schema?: string
  table: string
}

/** One CSV import dialog for the whole shell, opened from a table in the tree. */
export const useCsvImportDialogStore = defineStore('csvImportDialog', () => {
  const request = ref<CsvImportTarget | null>(null)
  function open(t: CsvImportTarget) {
    request.value = { ...t }
  }
  function close() {
    request.value = null
  }
  return { request, open, close }
})
