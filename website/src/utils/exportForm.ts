import type { Engine, ExportFormat, ExportObjectKind, ExportRequest, ExportScope } from '@/api'
import type { ExportTarget } from '@/stores/exportDialog'
import { databaseIsSchema } from './engines'

/** The export dialog's fields, whatever the scope; `buildExportRequest` keeps what the scope uses. */
export interface ExportForm {
  scope: ExportScope
  format: ExportFormat
  database: string
  schema: string
  table: string
  statement: string
  filter: string
  includeDDL: boolean
  includeData: boolean
  /** Objects scope: the picked tables and views; null when every listed one is picked. */
  tables: string[] | null
  /** Objects scope: the ticked object kinds; null when every offered kind is ticked. */
  kinds: ExportObjectKind[] | null
  filename: string
}

/** The object kinds as the dialog names them. */
export const KIND_LABELS: Record<ExportObjectKind, string> = {
  tables: '表',
  views: '视图',
  materialized_views: '物化视图',
  sequences: '序列',
  types: '类型',
  routines: '函数与过程',
  triggers: '触发器',
  events: '事件',
  rules: '规则',
}

export const FORMAT_LABELS: Record<ExportFormat, string> = {
  csv: 'CSV',
  json: 'JSON',
  sql: 'SQL 脚本',
}

/**
 * The dialog's fields at opening. On MySQL a schema is the database itself: the
 * tree's schema part is left out, so the request names the table by its database
 * alone, as everywhere else in the script.
 */
export function initialForm(target: ExportTarget, engine: Engine | undefined): ExportForm {
  return {
    scope: target.scope,
    format: target.scope === 'objects' ? 'sql' : 'csv',
    database: target.database ?? '',
    schema: databaseIsSchema(engine) ? '' : (target.schema ?? ''),
    table: target.table ?? '',
    statement: target.query ?? '',
    filter: target.filter ?? '',
    includeDDL: true,
    includeData: true,
    tables: null,
    kinds: null,
    filename: '',
  }
}

/** The objects of a database or schema go out only as a script that recreates them. */
export function formatsFor(scope: ExportScope): ExportFormat[] {
  return scope === 'objects' ? ['sql'] : ['csv', 'json', 'sql']
}

/** Structure and data switches mean something only for a SQL script of tables. */
export function hasContentSwitches(form: Pick<ExportForm, 'scope' | 'format'>): boolean {
  return form.format === 'sql' && form.scope !== 'query'
}

/**
 * What the server cannot tell from the request: an empty pick would read as
 * "every object", and a script with neither structure nor data holds only
 * comments.
 */
export function formProblem(form: ExportForm): string | null {
  if (form.scope === 'objects' && form.tables !== null && form.tables.length === 0) return '请至少选择一个对象'
  if (form.scope === 'objects' && form.kinds !== null && form.kinds.length === 0) return '请至少选择一种对象类型'
  if (hasContentSwitches(form) && !form.includeDDL && !form.includeData) return '请至少选择导出结构或数据'
  return null
}

/** The ticked kinds as the form keeps them: null when every offered kind is ticked, else in the offered order. */
export function pickedKinds(offered: ExportObjectKind[], ticked: ExportObjectKind[]): ExportObjectKind[] | null {
  const picked = offered.filter((k) => ticked.includes(k))
  return picked.length === offered.length ? null : picked
}

/** The request body for the dialog's state; blanks are left out so the server applies its defaults. */
export function buildExportRequest(form: ExportForm): ExportRequest {
  const req: ExportRequest = { scope: form.scope, format: formatsFor(form.scope).includes(form.format) ? form.format : 'sql' }
  const put = (key: 'database' | 'schema' | 'table' | 'statement' | 'filter' | 'filename', value: string) => {
    const v = value.trim()
    if (v) req[key] = v
  }
  put('database', form.database)
  if (form.scope === 'query') {
    put('statement', form.statement)
  } else {
    put('schema', form.schema)
    if (form.scope === 'table') {
      put('table', form.table)
      put('filter', form.filter)
    } else {
      if (form.tables !== null) req.tables = [...form.tables]
      // Left out when every kind is ticked, so the script holds whatever the server knows of.
      if (form.kinds !== null) req.kinds = [...form.kinds]
    }
    const sql = req.format === 'sql'
    req.include_ddl = sql && form.includeDDL
    req.include_data = !sql || form.includeData
  }
  put('filename', form.filename)
  return req
}

const EXTENSIONS: Record<string, string> = { csv: 'csv', json: 'json', sql: 'sql', resp: 'txt' }

/** Control characters go, and the characters no file system takes in a name become "_". */
export function sanitizeFileName(name: string): string {
  let out = ''
  for (const ch of name.trim()) {
    const c = ch.codePointAt(0) ?? 0
    if (c < 0x20 || c === 0x7f) continue
    out += '"*/:<>?\\|'.includes(ch) ? '_' : ch
  }
  return out.trim()
}

/** The name the server gives the download: the wished name as it is, else the object's name and the format's extension. */
export function exportFileName(req: ExportRequest): string {
  const wished = sanitizeFileName(req.filename ?? '')
  if (wished) return wished
  const base = [req.table, req.schema, req.database].map((s) => (s ?? '').trim()).find(Boolean) ?? 'export'
  const format = req.format || (req.scope === 'objects' ? 'sql' : 'csv')
  return `${sanitizeFileName(base)}.${EXTENSIONS[format] ?? 'dat'}`
}
