import type { AnalysisReport, TtlBucketName } from '@/api'

/** A SCAN pattern that matches the text literally (* ? [ ] \ escaped). */
export function globEscape(text: string): string {
  return text.replace(/[*?[\]\\]/g, (c) => '\\' + c)
}

/**
 * The key-browser pattern of a prefix row: its keys are the names that start
 * with it. Nothing for the folded "其他" row and for the names without the
 * delimiter, which no pattern picks out.
 */
export function prefixPattern(row: { prefix: string; other: boolean }): string | null {
  if (row.other || row.prefix === '') return null
  return globEscape(row.prefix) + '*'
}

const TTL_LABELS: Record<TtlBucketName, string> = {
  no_expiry: '永不过期',
  under_1h: '1 小时内',
  under_1d: '1 天内',
  under_7d: '7 天内',
  longer: '7 天以上',
}
export function ttlLabel(bucket: TtlBucketName): string {
  return TTL_LABELS[bucket] ?? bucket
}

/** Bytes in B / KB / MB / GB (powers of 1024), one decimal above KB. */
export function formatBytes(n: number): string {
  if (n < 0) return '—'
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let v = n
  let u = 0
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024
    u++
  }
  return u === 0 ? `${v} B` : `${v.toFixed(1)} ${units[u]}`
}

/** Milliseconds as 1 时 2 分 3 秒 / 2 分 3 秒 / 3.4 秒. */
export function formatDuration(ms: number): string {
  if (ms < 0) return '—'
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)} 秒`
  const s = Math.round(ms / 1000)
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  return h > 0 ? `${h} 时 ${m} 分 ${s % 60} 秒` : `${m} 分 ${s % 60} 秒`
}

function csvCell(v: string | number | boolean): string {
  const s = String(v)
  return /[",\r\n]/.test(s) || /^\s|\s$/.test(s) ? `"${s.replace(/"/g, '""')}"` : s
}

/**
 * The report as one CSV table: a section column says which part of the
 * report a row belongs to; columns a section has no figure for stay empty.
 */
export function reportCsv(r: AnalysisReport): string {
  const head = ['section', 'name', 'level', 'type', 'keys', 'memory', 'elements', 'ttl_ms', 'no_ttl_keys', 'no_ttl_memory']
  const rows: (string | number | boolean)[][] = [head]
  const row = (section: string, cells: Partial<Record<(typeof head)[number], string | number>>) =>
    rows.push(head.map((h, i) => (i === 0 ? section : (cells[h] ?? ''))))
  row('totals', { name: r.estimated ? 'estimated' : 'exact', ...r.totals })
  for (const t of r.types) row('type', { name: t.type, type: t.type, keys: t.keys, memory: t.memory, elements: t.elements })
  for (const t of r.ttl) row('ttl', { name: t.bucket, keys: t.keys, memory: t.memory, elements: t.elements })
  for (const p of r.prefixes)
    row('prefix', { name: p.prefix, level: p.level, keys: p.keys, memory: p.memory, no_ttl_keys: p.no_ttl_keys, no_ttl_memory: p.no_ttl_memory })
  for (const p of r.cache_suspects)
    row('cache_suspect', { name: p.prefix, level: p.level, keys: p.keys, memory: p.memory, no_ttl_keys: p.no_ttl_keys, no_ttl_memory: p.no_ttl_memory })
  const keys = (section: string, list: AnalysisReport['top_memory']) => {
    for (const k of list) row(section, { name: k.key, type: k.type, memory: k.memory, elements: k.elements, ttl_ms: k.ttl_ms })
  }
  keys('top_memory', r.top_memory)
  keys('top_elements', r.top_elements)
  keys('expiring_soon', r.expiring_soon)
  return rows.map((cells) => cells.map(csvCell).join(',')).join('\r\n') + '\r\n'
}

/** Saves text as a file through a temporary link. */
export function downloadText(name: string, type: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type }))
  const a = document.createElement('a')
  a.href = url
  a.download = name
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 10_000)
}
