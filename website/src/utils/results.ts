import type { QueryResult } from '@/api'

/** One-line summary under a result: rows or affected rows, time, truncation. */
export function resultSummary(r: QueryResult): string {
  if (r.kind === 'exec') return `执行成功，影响 ${r.affected} 行 · 耗时 ${r.duration_ms} ms`
  return `返回 ${r.rows.length} 行 · 耗时 ${r.duration_ms} ms`
}

/** The warning for a cut-off result, or null. */
export function truncationNotice(r: QueryResult, limit: number | null): string | null {
  if (!r.truncated) return null
  const n = limit && limit > 0 ? limit : r.rows.length
  return `结果已截断：只显示前 ${n} 行，还有更多行未读取。请加上 LIMIT / WHERE 条件缩小范围。`
}
