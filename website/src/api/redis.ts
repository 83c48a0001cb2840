import { apiClient } from './client'
import { connectionPath } from './paths'
import type { QueryResult } from './types'

const base = (id: number) => connectionPath(id, '/redis')

/** One logical database; `index` and `key_count` are left out when 0. */
export interface RedisDatabase {
  name: string
  index?: number
  key_count?: number
}

export interface RedisKey {
  /** The key as text; bytes that are not UTF-8 show as U+FFFD. */
  key: string
  /** The key's bytes in URL-safe Base64: the name every key route takes back exactly. */
  key_b64: string
  type: string
  /** Seconds left; -1 no expiry, -2 gone since the scan. */
  ttl: number
}

export interface RedisKeyPage {
  keys: RedisKey[]
  /** 0 when the scan is complete. */
  cursor: number
}

export interface RedisScored {
  member: string
  score: number
}

/** A zset member as a write sends it: its text, or its bytes in URL-safe Base64. */
export interface RedisScoredWrite {
  member?: string
  member_b64?: string
  score: number
}

export interface RedisPair {
  field?: string
  value?: string
  /** The bytes of field / value in URL-safe Base64, in place of the text. */
  field_b64?: string
  value_b64?: string
}

export interface RedisStreamEntry {
  id: string
  values: Record<string, string>
}

export type RedisValueData = string | string[] | Record<string, string> | RedisScored[] | RedisStreamEntry[] | null

export interface RedisValue {
  key: string
  key_b64: string
  type: string
  ttl: number
  length: number
  /** "base64" when some text of the value is not UTF-8: `value_b64` then holds the exact bytes. */
  encoding?: 'utf8' | 'base64'
  value: RedisValueData
  /** The value's shape with every text (hash field names too) as URL-safe Base64 of its bytes. */
  value_b64?: RedisValueData
  truncated: boolean
}

/** One more page of a value; `cursor` "0": read to the end. */
export interface RedisValuePage {
  key: string
  key_b64: string
  type: string
  encoding: 'utf8' | 'base64'
  value: RedisValueData
  value_b64?: RedisValueData
  cursor: string
}

export type RedisWritableType = 'string' | 'hash' | 'list' | 'set' | 'zset'

/** A whole key: the server deletes it and builds it again from this. */
export interface RedisWrite {
  db: number
  /** A new key as typed, or an existing one by `key_b64` (exactly its bytes); never both. */
  key?: string
  key_b64?: string
  type: RedisWritableType
  value?: string
  /** The value as URL-safe Base64 of its bytes, in place of `value`. */
  value_b64?: string
  fields?: RedisPair[]
  items?: string[]
  /** The items as URL-safe Base64 of their bytes, in place of `items`. */
  items_b64?: string[]
  members?: RedisScoredWrite[]
  /** Seconds; 0 or less: no expiry. */
  ttl: number
}

/** A string value's download link; `url` serves once, within `expires_in` seconds. */
export interface RedisDownloadTicket {
  ticket: string
  url: string
  filename: string
  length: number
  expires_in: number
}

/** The key after an element edit: its element count (0: gone with its last element), a new stream entry's id. */
export interface RedisElementResult {
  key: string
  key_b64: string
  type: string
  action: string
  length: number
  id?: string
}

export interface RedisKeysQuery {
  db: number
  pattern: string
  cursor: number
  count: number
}

export const redisApi = {
  databases: (id: number) => apiClient().get<RedisDatabase[]>(`${base(id)}/databases`),
  keys: (id: number, q: RedisKeysQuery, signal?: AbortSignal) =>
    apiClient().get<RedisKeyPage>(`${base(id)}/keys`, { query: { ...q }, signal }),
  // Existing keys are named by key_b64 in a body: any bytes, any length.
  key: (id: number, db: number, keyB64: string, signal?: AbortSignal) =>
    apiClient().post<RedisValue>(`${base(id)}/key/detail`, { db, key_b64: keyB64 }, { signal }),
  /** The page after `cursor` ("0": the start) of a collection, or the next MiB of a string. */
  page: (id: number, db: number, keyB64: string, cursor: string, signal?: AbortSignal) =>
    apiClient().post<RedisValuePage>(`${base(id)}/key/page`, { db, key_b64: keyB64, cursor }, { signal }),
  /** A single-use link to a string value's whole bytes, for a plain browser download. */
  downloadTicket: (id: number, db: number, keyB64: string) =>
    apiClient().post<RedisDownloadTicket>(`${base(id)}/key/download-ticket`, { db, key_b64: keyB64 }),
  /** One element of a collection added, replaced or deleted (body: type, action and the element's texts). */
  editElement: (id: number, db: number, keyB64: string, body: Record<string, unknown>) =>
    apiClient().post<RedisElementResult>(`${base(id)}/key/element`, { ...body, db, key_b64: keyB64 }),
  setKey: (id: number, w: RedisWrite) =>
    apiClient().put<{ key: string; key_b64: string; type: string }>(`${base(id)}/key`, w),
  deleteKey: (id: number, db: number, keyB64: string) =>
    apiClient().post<{ key: string; deleted: boolean }>(`${base(id)}/key/delete`, { db, key_b64: keyB64 }),
  rename: (id: number, db: number, keyB64: string, newKey: string) =>
    apiClient().post<{ key: string; key_b64: string }>(`${base(id)}/rename`, { db, key_b64: keyB64, new_key: newKey }),
  command: (id: number, db: number, args: string[]) => apiClient().post<QueryResult>(`${base(id)}/command`, { db, args }),
  /** A command whose arguments are bytes (each in URL-safe Base64), e.g. EXPIRE of a key that is not UTF-8. */
  commandB64: (id: number, db: number, argsB64: string[]) =>
    apiClient().post<QueryResult>(`${base(id)}/command`, { db, args_b64: argsB64 }),
}

/** An export's download ticket; `url` is fetched by a plain link (the ticket is the permission). */
export interface ExportTicket {
  ticket: string
  url: string
  filename: string
  format: string
  expires_in: number
}

/**
 * A Redis export: the key list of a pattern, or the contents of chosen keys named by their
 * key_b64 (the server also takes `keys` as text, but text cannot carry a name that is not UTF-8).
 */
export type RedisExportRequest =
  | { scope: 'redis-keys'; format: 'csv' | 'json'; db: number; pattern: string }
  | { scope: 'redis-key'; format: 'json' | 'resp'; db: number; keys_b64: string[] }

export const redisExportApi = {
  ticket: (id: number, req: RedisExportRequest) =>
    apiClient().post<ExportTicket>(connectionPath(id, '/export'), req),
}
