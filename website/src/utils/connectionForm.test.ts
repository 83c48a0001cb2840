import { describe, expect, it } from 'vitest'
import type { ConnectionView } from '@/api'
import { duplicateParamKeys, emptyForm, formFromView, formToInput } from './connectionForm'

const view: ConnectionView = {
  id: 3,
  name: '订单库',
  engine: 'postgres',
  host: '::1',
  port: 5432,
  username: 'app',
  database: 'shop',
  params: { sslmode: 'require', application_name: 'lumio' },
  description: '生产只读',
  has_password: true,
  tls: { mode: 'verify-full', ca_cert: 'CA-PEM', client_cert: 'CERT-PEM', has_client_key: true },
  created_at: '2024-05-01T08:30:00+08:00',
  updated_at: '2024-05-01T08:30:00+08:00',
}

describe('connection form', () => {
  it('editing a saved connection round-trips everything but the password and client key, which stay empty (kept)', () => {
    const form = formFromView(view)
    expect(form.password).toBe('')
    expect(form.tlsKey).toBe('')
    expect(form.params.map((p) => p.key)).toEqual(['application_name', 'sslmode'])
    expect(formToInput(form)).toEqual({
      name: '订单库',
      engine: 'postgres',
      host: '::1',
      port: 5432,
      username: 'app',
      password: '',
      database: 'shop',
      params: { sslmode: 'require', application_name: 'lumio' },
      description: '生产只读',
      tls: { mode: 'verify-full', ca_cert: 'CA-PEM', client_cert: 'CERT-PEM', client_key: '' },
      ssh: { enabled: false, host: '', port: 22, user: '', auth: 'key', password: '', private_key: '', passphrase: '', host_key: '' },
    })
  })

  it('the SSH section keeps the pinned key, starts with empty secrets and sends only the chosen way in', () => {
    const form = formFromView({
      ...view,
      ssh: {
        enabled: true,
        host: 'bastion',
        port: 2222,
        user: 'ops',
        auth: 'key',
        has_password: true,
        has_private_key: true,
        has_passphrase: true,
        host_key: 'SHA256:abc',
      },
    })
    expect(form.ssh).toMatchObject({ enabled: true, host: 'bastion', port: 2222, hostKey: 'SHA256:abc', privateKey: '', passphrase: '' })
    form.ssh.password = 'left over'
    form.ssh.privateKey = '-----BEGIN OPENSSH PRIVATE KEY-----'
    expect(formToInput(form).ssh).toEqual({
      enabled: true,
      host: 'bastion',
      port: 2222,
      user: 'ops',
      auth: 'key',
      password: '',
      private_key: '-----BEGIN OPENSSH PRIVATE KEY-----',
      passphrase: '',
      host_key: 'SHA256:abc',
    })
  })

  it('a view from a server without TLS settings edits as TLS off', () => {
    const old: ConnectionView = { ...view, tls: undefined }
    expect(formToInput(formFromView(old)).tls).toEqual({ mode: 'off', ca_cert: '', client_cert: '', client_key: '' })
  })

  it('a new form sends port 0 so the server applies the engine default, and trims texts but not the password', () => {
    const form = { ...emptyForm('redis'), name: '  cache ', host: ' 10.0.0.5 ', password: ' secret ', database: 'ignored' }
    expect(formToInput(form)).toMatchObject({ name: 'cache', host: '10.0.0.5', port: 0, password: ' secret ', database: '' })
  })

  it('params: keys trimmed, keyless rows dropped, the later duplicate wins and is reported', () => {
    const rows = [
      { key: ' sslmode ', value: ' disable ' },
      { key: '  ', value: 'x' },
      { key: 'sslmode', value: 'require' },
      { key: 'connect_timeout', value: '' },
    ]
    expect(formToInput({ ...emptyForm('postgres'), params: rows }).params).toEqual({ sslmode: 'require', connect_timeout: '' })
    expect(duplicateParamKeys(rows)).toEqual(['sslmode'])
  })
})
