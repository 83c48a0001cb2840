// The confirmation before a kill request: it names the session and shows the
// exact statement the server will run, then sends the request.
import { h } from 'vue'
import type { useDialog, useMessage } from 'naive-ui'
import { errorMessage, monitorApi } from '@/api'
import { killStatement } from '@/utils/monitorIncidents'

export interface KillRequest {
  connId: number
  engine: string
  id: string
  force: boolean
  /** The dialog's title and button, e.g. 结束会话. */
  what: string
  /** One line saying what happens to the session. */
  detail: string
  /** Called after the server confirmed the kill. */
  done?: () => void | Promise<void>
}

export function confirmKill(dialog: ReturnType<typeof useDialog>, message: ReturnType<typeof useMessage>, r: KillRequest) {
  const statement = killStatement(r.engine, r.id, r.force)
  dialog.warning({
    title: r.what,
    content: () =>
      h('div', { 'data-test': 'kill-confirm' }, [
        h('div', r.detail),
        h('div', { style: 'margin-top: 8px; opacity: .75' }, '将执行：'),
        h('code', { 'data-test': 'kill-statement', style: 'display: block; margin-top: 4px; white-space: pre-wrap' }, statement),
      ]),
    positiveText: r.what,
    // Not "取消" beside "取消语句": the button that changes nothing says so.
    negativeText: '返回',
    onPositiveClick: async () => {
      try {
        await monitorApi.kill(r.connId, r.id, r.force)
        message.success(`${r.what}：${r.id}`)
        await r.done?.()
      } catch (err) {
        // A session that ended meanwhile is the server's own message ("会话 … 不存在或已结束").
        message.error(errorMessage(err))
      }
    },
  })
}
