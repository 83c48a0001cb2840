import { apiClient } from './client'
import { connectionPath } from './paths'
import { readEventStream } from './scripts'
import type { ColumnInfo } from './types'

const base = (id: number) => connectionPath(id, '/import/csv')

/** The form's choices of a CSV import (see docs/import.md). */
export interface CsvImportOptions {
  database?: string
  schema?: string
  table: string
  delimiter: string
  /** '' for no quoting. */
  quote: string
  encoding: 'utf-8' | 'gbk'
  header: boolean
  /** An unquoted field equal to it is NULL; '' makes an empty unquoted field NULL. */
  nullMarker: string
  /** One entry per file column: the table column, or '' to skip it. Left out: by name / by position. */
  mapping?: string[]
  mode: 'transaction' | 'batch'
  batchRows: number
}

export interface CsvPreview {
  file_name: string
  size: number
  columns: number
  header: string[] | null
  rows: (string | null)[][]
  rows_total: number
  /** The first reason the file cannot be imported, or null. */
  problem: string | null
  max_upload_mb: number
  table_columns: ColumnInfo[] | null
  mapping: string[] | null
}

export interface CsvImportStart {
  file_name: string
  bytes: number
  rows_total: number
  table: string
  columns: { field: number; column: string }[]
  transaction: boolean
  batch_rows: number
}

export interface CsvImportProgress {
  rows_done: number
  rows_imported: number
  rows_failed: number
  batches: number
  bytes_done: number
  elapsed_ms: number
}

export interface CsvRowError {
  /** The refused row's file line when the server named it, else 0 (see first_line … last_line). */
  line: number
  first_line: number
  last_line: number
  column: string
  value: string
  message: string
}

export interface CsvImportSummary {
  rows_total: number
  rows_read: number
  rows_imported: number
  rows_failed: number
  batches: number
  batches_failed: number
  transaction: boolean
  rolled_back: boolean
  bytes_done: number
  duration_ms: number
  errors: CsvRowError[]
}

export type CsvImportEvent =
  | { event: 'start'; data: CsvImportStart }
  | { event: 'progress'; data: CsvImportProgress }
  | { event: 'error'; data: { message: string } }
  | { event: 'done'; data: CsvImportSummary }

function importForm(file: Blob, name: string, o: CsvImportOptions): FormData {
  const form = new FormData()
  form.append('database', o.database ?? '')
  form.append('schema', o.schema ?? '')
  form.append('table', o.table)
  form.append('delimiter', o.delimiter)
  form.append('quote', o.quote)
  form.append('encoding', o.encoding)
  form.append('header', o.header ? 'true' : 'false')
  form.append('null', o.nullMarker)
  if (o.mapping) form.append('mapping', JSON.stringify(o.mapping))
  form.append('mode', o.mode)
  form.append('batch_rows', String(o.batchRows))
  form.append('file', file, name)
  return form
}

export const importsApi = {
  preview: (id: number, file: Blob, name: string, o: CsvImportOptions, signal?: AbortSignal) =>
    apiClient().post<CsvPreview>(`${base(id)}/preview`, importForm(file, name, o), { signal, timeoutMs: 600_000 }),

  /** Runs the import; resolves when the stream ends, rejects with the server's refusal before it. */
  async run(
    id: number,
    file: Blob,
    name: string,
    o: CsvImportOptions,
    onEvents: (events: CsvImportEvent[]) => void,
    signal: AbortSignal,
  ): Promise<void> {
    const res = await apiClient().openStream(base(id), importForm(file, name, o), signal)
    await readEventStream<CsvImportEvent>(res, onEvents)
  },
}
