// Records exchanged with the server, as the server spells them.

export interface Health {
  status: string
  time: string
  version: string
}

export interface Session {
  token: string
  expires_at: string
  expires_in: number
}

export type Engine = 'mysql' | 'postgres' | 'redis'

export interface ConnectionView {
  id: number
  name: string
  engine: Engine
  host: string
  port: number
  username: string
  database: string
  params: Record<string, string>
  description: string
  has_password: boolean
  /** Absent from servers that predate TLS settings. */
  tls?: TlsView
  /** The SSH tunnel group; secrets only as has_* flags. */
  ssh?: SshView
  created_at: string
  updated_at: string
}

export type TlsMode = 'off' | 'required' | 'verify-ca' | 'verify-full'

/** TLS as the server shows it: the client key itself never comes back. */
export interface TlsView {
  mode: TlsMode
  ca_cert: string
  client_cert: string
  has_client_key: boolean
}

export interface TlsInput {
  mode: TlsMode
  /** PEM texts; a blank CA under a verify mode means the system's trusted CAs. */
  ca_cert: string
  client_cert: string
  /** Empty on update keeps the stored key while a client certificate stays. */
  client_key: string
}

export type SshAuth = 'password' | 'key'

export interface SshView {
  enabled: boolean
  host: string
  port: number
  user: string
  auth: SshAuth
  has_password: boolean
  has_private_key: boolean
  has_passphrase: boolean
  /** "SHA256:…" of the pinned bastion host key; empty until pinned. */
  host_key: string
}

export interface SshInput {
  enabled: boolean
  host: string
  port: number
  user: string
  auth: SshAuth
  /** Empty on update keeps the stored secret. */
  password: string
  private_key: string
  passphrase: string
  host_key: string
}

export interface ConnectionInput {
  name: string
  engine: Engine
  host: string
  port: number
  username: string
  /** Empty on update keeps the stored password. */
  password: string
  database: string
  params: Record<string, string>
  description: string
  tls: TlsInput
  ssh?: SshInput
  /** Validate only: the saved connection whose secrets stand in for blank ones. */
  id?: number
}

export interface ConnectionTestResult {
  success: boolean
  engine: Engine
  addr: string
  message: string
  /** Present when the connection is encrypted. */
  tls?: { version: string; cipher: string }
  /** Through an SSH tunnel: the bastion's host key seen by this test. */
  ssh_host_key?: string
}

export interface DatabaseInfo {
  name: string
  owner?: string
  charset?: string
}

export type TableType = 'table' | 'view' | 'materialized_view' | 'foreign_table' | 'other'

export interface TableInfo {
  name: string
  schema: string
  type: TableType
  rows: number
  engine?: string
  comment?: string
}

export interface ColumnInfo {
  name: string
  data_type: string
  nullable: boolean
  default?: string
  comment?: string
  primary_key: boolean
  position: number
}

export interface ObjectDefinition {
  name: string
  schema: string
  type: 'view' | 'table' | 'materialized_view'
  definition: string
}

/** A value as the server normalises it: big integers and bytes arrive as text. */
export type CellValue = string | number | boolean | null

export interface QueryResult {
  kind: 'rows' | 'exec'
  columns: string[]
  /** Database type names per column, when the server reports them. */
  column_types?: string[]
  rows: CellValue[][]
  affected: number
  duration_ms: number
  truncated: boolean
  statement: string
}

export interface RowPage {
  result: QueryResult
  page: number
  page_size: number
  total?: number
}

/** Names one table or view; empty parts take the connection's defaults. */
export interface TableRef {
  database?: string
  schema?: string
  table: string
}
