// The feedback dialog's texts, by the keys the dialog names them with.
const FEEDBACK_TEXTS: Readonly<Record<string, string>> = {
  "feedback.title": "反馈问题",
  "feedback.open": "反馈问题",
  "feedback.previous": "上次反馈编号：{number}",
  "feedback.game": "游戏",
  "feedback.part": "哪一块出了问题",
  "feedback.game.choose": "选择游戏",
  "feedback.part.choose": "选择出问题的地方",
  "feedback.part.voice": "语音包",
  "feedback.part.localization": "汉化",
  "feedback.part.lanternhall": "Lanternhall",
  "feedback.description": "遇到了什么问题",
  "feedback.placeholder": "说说你做了什么、看到了什么，最多 1000 字",
  "feedback.sending.detail": "正在收集日志和诊断信息并上传…",
  "feedback.failed": "没发出去，写的内容还在，可以再试一次。",
  "feedback.notice.center": "会附上 Lanternhall 的日志和诊断信息，路径和账号等隐私已去除。",
  "feedback.notice.center.account": "会附上 Lanternhall 的日志和诊断信息（隐私已去除）以及你的登录账号 id。",
  "feedback.notice.tool": "会附上这个工具和 Lanternhall 的日志和诊断信息，路径和账号等隐私已去除。",
  "feedback.notice.tool.account": "会附上这个工具和 Lanternhall 的日志和诊断信息（隐私已去除）以及你的登录账号 id。",
  "feedback.sending": "正在发送…",
  "feedback.send": "发送",
  "feedback.sent": "已收到你的反馈",
  "feedback.number": "反馈编号 {number}",
  "feedback.sent.detail": "联系客服时报上这个编号，能更快找到你的问题。",
  "feedback.queued": "已存下，联网后自动发出",
  "feedback.done": "好的",
  "status.error.copy": "复制",
};

function fill(text: string, params?: Readonly<Record<string, unknown>>): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

/** The dialog's own text for `key`, or null when it has none. */
export function feedbackText(key: string, params?: Readonly<Record<string, unknown>>): string | null {
  if (!Object.prototype.hasOwnProperty.call(FEEDBACK_TEXTS, key)) return null;
  return fill(FEEDBACK_TEXTS[key]!, params);
}
