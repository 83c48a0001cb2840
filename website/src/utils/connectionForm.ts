import type { ConnectionInput, ConnectionView, Engine, SshAuth, SshInput, TlsMode } from '@/api'
import { isRedis } from './engines'

export interface ParamRow {
  key: string
  value: string
}

/** The editable form of a connection; the port is null while left at the engine default. */
export interface ConnectionForm {
  name: string
  engine: Engine
  host: string
  port: number | null
  username: string
  password: string
  database: string
  params: ParamRow[]
  description: string
  tlsMode: TlsMode
  tlsCa: string
  tlsCert: string
  /** Empty while editing keeps the stored key (shown as "unchanged"). */
  tlsKey: string
  ssh: SshForm
}

/** The "SSH 隧道" section; secrets start empty and are kept unless typed. */
export interface SshForm {
  enabled: boolean
  host: string
  port: number | null
  user: string
  auth: SshAuth
  password: string
  privateKey: string
  /** The name of the key file picked, shown instead of its text. */
  keyFile: string
  passphrase: string
  hostKey: string
}

export function emptySsh(): SshForm {
  return { enabled: false, host: '', port: null, user: '', auth: 'key', password: '', privateKey: '', keyFile: '', passphrase: '', hostKey: '' }
}

export function emptyForm(engine: Engine = 'mysql'): ConnectionForm {
  return {
    name: '',
    engine,
    host: '',
    port: null,
    username: '',
    password: '',
    database: '',
    params: [],
    description: '',
    tlsMode: 'off',
    tlsCa: '',
    tlsCert: '',
    tlsKey: '',
    ssh: emptySsh(),
  }
}

/** Editing starts from the saved view; the password is never sent back, so it starts empty (kept unless typed). */
export function formFromView(v: ConnectionView): ConnectionForm {
  return {
    name: v.name,
    engine: v.engine,
    host: v.host,
    port: v.port,
    username: v.username,
    password: '',
    database: v.database,
    params: Object.entries(v.params ?? {})
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
      .map(([key, value]) => ({ key, value })),
    description: v.description,
    tlsMode: v.tls?.mode ?? 'off',
    tlsCa: v.tls?.ca_cert ?? '',
    tlsCert: v.tls?.client_cert ?? '',
    tlsKey: '',
    ssh: v.ssh
      ? { ...emptySsh(), enabled: v.ssh.enabled, host: v.ssh.host, port: v.ssh.port, user: v.ssh.user, auth: v.ssh.auth, hostKey: v.ssh.host_key }
      : emptySsh(),
  }
}

export function sshToInput(s: SshForm): SshInput {
  return {
    enabled: s.enabled,
    host: s.host.trim(),
    port: s.port ?? 22,
    user: s.user.trim(),
    auth: s.auth,
    password: s.auth === 'password' ? s.password : '',
    private_key: s.auth === 'key' ? s.privateKey : '',
    passphrase: s.auth === 'key' ? s.passphrase : '',
    host_key: s.hostKey.trim(),
  }
}

/**
 * The request body. Rows without a key are dropped (as the server would);
 * a later row wins over an earlier one with the same trimmed key, so what the
 * user sees last is what is saved.
 */
export function formToInput(f: ConnectionForm): ConnectionInput {
  const params: Record<string, string> = {}
  for (const row of f.params) {
    const key = row.key.trim()
    if (key) params[key] = row.value.trim()
  }
  return {
    name: f.name.trim(),
    engine: f.engine,
    host: f.host.trim(),
    port: f.port ?? 0,
    username: f.username.trim(),
    password: f.password,
    database: isRedis(f.engine) ? '' : f.database.trim(),
    params,
    description: f.description.trim(),
    tls: { mode: f.tlsMode, ca_cert: f.tlsCa.trim(), client_cert: f.tlsCert.trim(), client_key: f.tlsKey.trim() },
    ssh: sshToInput(f.ssh),
  }
}

/** The TLS modes the dialog offers, in order of strictness. */
export const TLS_MODES: { value: TlsMode; label: string }[] = [
  { value: 'off', label: '不加密' },
  { value: 'required', label: '加密，不校验证书' },
  { value: 'verify-ca', label: '校验 CA' },
  { value: 'verify-full', label: '校验 CA 和主机名' },
]

/** Duplicate parameter keys the user should fix before saving. */
export function duplicateParamKeys(rows: ParamRow[]): string[] {
  const seen = new Set<string>()
  const dup = new Set<string>()
  for (const r of rows) {
    const k = r.key.trim()
    if (!k) continue
    if (seen.has(k)) dup.add(k)
    seen.add(k)
  }
  return [...dup]
}
