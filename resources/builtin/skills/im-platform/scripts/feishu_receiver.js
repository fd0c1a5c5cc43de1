#!/usr/bin/env node
// Keeps Feishu's long connection open and writes one JSON line to standard
// output for every message a user sends to the application, after the line
// {"ready": true} once the connection is up:
//   {"message_id", "sender_id", "chat_type", "kind", "content", "reply_to"?,
//    "files"?}
// `kind` is the message type ("text", "post", "image", "file", "audio", ...),
// `content` the text (a rich-text message's text, mentions of the bot
// removed), `reply_to` the message to answer in a group and `files` the
// attachments saved under FEISHU_DOWNLOAD_DIR/<sender>/. In a group only
// messages that mention the bot are passed on. Standard output carries these
// JSON lines only; diagnostics go to standard error. Exits non-zero when the
// connection cannot be made, and stops when its standard input ends (the
// program that started it holds the other end).
'use strict';

const fs = require('fs');
const path = require('path');

// The text of a rich-text (post) message: its title and the text of its
// elements, paragraph by paragraph. The content comes either bare or per
// language ({"zh_cn": {...}}).
function postText(content) {
  let body = content;
  if (body && !Array.isArray(body.content)) {
    const lang = Object.keys(body || {}).find((k) => body[k] && Array.isArray(body[k].content));
    body = lang ? body[lang] : null;
  }
  if (!body) return '';
  const lines = [];
  if (typeof body.title === 'string' && body.title.trim()) lines.push(body.title.trim());
  for (const paragraph of body.content || []) {
    if (!Array.isArray(paragraph)) continue;
    let line = '';
    for (const el of paragraph) {
      if (!el || typeof el !== 'object') continue;
      if (el.tag === 'text' || el.tag === 'md') line += el.text || '';
      else if (el.tag === 'a') line += el.href ? `[${el.text || el.href}](${el.href})` : el.text || '';
      else if (el.tag === 'at') line += el.user_name ? '@' + el.user_name : el.user_id ? el.user_id : '';
      else if (el.tag === 'code_block') line += '\n```' + (el.language || '') + '\n' + (el.text || '') + '\n```\n';
      else if (el.tag === 'emotion') line += el.emoji_type ? `:${el.emoji_type}:` : '';
    }
    lines.push(line);
  }
  return lines.join('\n');
}

// The attachments a message carries: [{type, key, name}].
function resourcesOf(kind, content) {
  const out = [];
  if (kind === 'image' && content.image_key) {
    out.push({ type: 'image', key: content.image_key, name: '' });
  } else if ((kind === 'file' || kind === 'media') && content.file_key) {
    out.push({ type: 'file', key: content.file_key, name: content.file_name || '' });
  } else if (kind === 'post') {
    const walk = (body) => {
      for (const paragraph of (body && body.content) || []) {
        for (const el of Array.isArray(paragraph) ? paragraph : []) {
          if (el && el.tag === 'img' && el.image_key) out.push({ type: 'image', key: el.image_key, name: '' });
          if (el && el.tag === 'media' && el.file_key) out.push({ type: 'file', key: el.file_key, name: '' });
        }
      }
    };
    if (Array.isArray(content.content)) walk(content);
    else for (const k of Object.keys(content)) walk(content[k]);
  }
  return out;
}

// The message for one im.message.receive_v1 event, or null when it is not
// for the bridge (not from a user, a group message that does not mention the
// bot, unreadable). `botOpenId` is the bot's own open_id ('' when unknown:
// then no group message is passed on).
function toMessage(event, botOpenId) {
  const data = event && (event.event || event);
  if (!data || !data.message || !data.sender) return null;
  if (data.sender.sender_type && data.sender.sender_type !== 'user') return null;
  const msg = data.message;
  const ids = data.sender.sender_id || {};
  const senderId = ids.open_id || '';
  if (!senderId) return null;
  let content;
  try {
    content = JSON.parse(msg.content || '{}') || {};
  } catch (err) {
    return null;
  }
  const kind = String(msg.message_type || '');
  let text = '';
  if (kind === 'text') text = typeof content.text === 'string' ? content.text : '';
  else if (kind === 'post') text = postText(content);
  const group = msg.chat_type && msg.chat_type !== 'p2p';
  const mentions = Array.isArray(msg.mentions) ? msg.mentions : [];
  let mentioned = false;
  for (const m of mentions) {
    if (!m || typeof m.key !== 'string' || !m.key) continue;
    const isBot = botOpenId && m.id && m.id.open_id === botOpenId;
    if (isBot) mentioned = true;
    text = text.split(m.key).join(isBot ? '' : '@' + (m.name || ''));
  }
  if (group && !mentioned) return null;
  const out = {
    message_id: String(msg.message_id || ''),
    sender_id: senderId,
    chat_type: String(msg.chat_type || 'p2p'),
    kind,
    content: text.replace(/[ \t]+\n/g, '\n').trim(),
  };
  if (group) out.reply_to = out.message_id;
  const resources = resourcesOf(kind, content);
  if (resources.length) out.resources = resources;
  return out;
}

// A file name that stays inside its folder and shows no control characters.
function safeName(name, fallback) {
  let base = path.basename(String(name || '')).replace(/[\u0000-\u001f\u007f/\\]/g, '_');
  base = base.replace(/^\.+/, '').slice(0, 120);
  return base || fallback;
}

function sniffExtension(buffer) {
  if (buffer.length >= 4 && buffer[0] === 0x89 && buffer[1] === 0x50) return '.png';
  if (buffer.length >= 3 && buffer[0] === 0xff && buffer[1] === 0xd8) return '.jpg';
  if (buffer.length >= 4 && buffer.toString('latin1', 0, 4) === 'GIF8') return '.gif';
  if (buffer.length >= 12 && buffer.toString('latin1', 8, 12) === 'WEBP') return '.webp';
  return '';
}

const MAX_DOWNLOAD = 50 * 1024 * 1024;

// Saves the message's attachments; returns their paths (failures are
// reported on standard error and skipped).
async function download(client, message, dir) {
  const paths = [];
  if (!dir || !message.resources) return paths;
  const folder = path.join(dir, safeName(message.sender_id, 'sender'));
  fs.mkdirSync(folder, { recursive: true });
  for (const r of message.resources) {
    try {
      const res = await client.im.messageResource.get({
        path: { message_id: message.message_id, file_key: r.key },
        params: { type: r.type },
      });
      const chunks = [];
      let size = 0;
      for await (const chunk of res.getReadableStream()) {
        size += chunk.length;
        if (size > MAX_DOWNLOAD) throw new Error('larger than 50 MB');
        chunks.push(chunk);
      }
      const bytes = Buffer.concat(chunks);
      let name = safeName(r.name, safeName(r.key, 'attachment') + sniffExtension(bytes));
      let target = path.join(folder, name);
      for (let i = 1; fs.existsSync(target); ++i) {
        const ext = path.extname(name);
        target = path.join(folder, path.basename(name, ext) + '-' + i + ext);
      }
      fs.writeFileSync(target, bytes);
      paths.push(target);
    } catch (err) {
      process.stderr.write('feishu: attachment ' + r.key + ' of ' + message.message_id +
                           ' not saved: ' + (err && err.message ? err.message : err) + '\n');
    }
  }
  return paths;
}

function emit(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}

async function botOpenIdOf(client) {
  try {
    const res = await client.request({ method: 'GET', url: '/open-apis/bot/v3/info' });
    return (res && res.bot && res.bot.open_id) || '';
  } catch (err) {
    process.stderr.write('feishu: the bot\'s own id is unknown (' + (err && err.message) +
                         '): group messages are not answered\n');
    return '';
  }
}

async function main() {
  const common = require('./feishu_common');
  const lark = common.loadSdk();
  const { appId, appSecret } = common.credentials();
  const logger = common.stderrLogger(appSecret);
  const dom = common.domain(lark);
  const client = new lark.Client({ appId, appSecret, domain: dom, logger,
                                   loggerLevel: lark.LoggerLevel.warn });
  const botOpenId = await botOpenIdOf(client);
  const downloadDir = process.env.FEISHU_DOWNLOAD_DIR || '';
  const dispatcher = new lark.EventDispatcher({
    logger,
    loggerLevel: lark.LoggerLevel.warn,
  }).register({
    'im.message.receive_v1': async (event) => {
      const message = toMessage(event, botOpenId);
      if (!message) return;
      if (message.resources) {
        const files = await download(client, message, downloadDir);
        if (files.length) message.files = files;
        delete message.resources;
      }
      emit(message);
    },
  });
  const ws = new lark.WSClient({
    appId,
    appSecret,
    domain: dom,
    loggerLevel: lark.LoggerLevel.warn,
    logger,
    agent: common.proxyAgent(common.baseUrl(lark).replace(/^http/, 'ws')),
    onReady: () => emit({ ready: true }),
    onError: (err) => common.fail('connection failed: ' + (err && err.message ? err.message : err)),
  });
  ws.start({ eventDispatcher: dispatcher }).catch((err) => {
    common.fail('connection failed: ' + (err && err.message ? err.message : err));
  });
  const stop = () => {
    try {
      ws.close({ force: true });
    } finally {
      process.exit(0);
    }
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}

module.exports = { toMessage, postText, safeName };

if (require.main === module) main();
