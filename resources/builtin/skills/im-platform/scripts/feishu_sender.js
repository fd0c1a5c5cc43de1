#!/usr/bin/env node
// Sends a text message to one Feishu user:
//   feishu_sender.js OPEN_ID   (the text is read from standard input)
// Prints the new message's id. Exits non-zero with the reason on standard
// error when the message cannot be sent.
'use strict';

const quietLogger = {
  error() {},
  warn() {},
  info() {},
  debug() {},
  trace() {},
};

function readStdin() {
  return new Promise((resolve) => {
    const chunks = [];
    process.stdin.on('data', (c) => chunks.push(c));
    process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

async function main() {
  const { loadSdk, credentials, domain, fail } = require('./feishu_common');
  const receiveId = process.argv[2] || '';
  if (!receiveId) fail('usage: feishu_sender.js OPEN_ID < text');
  const text = await readStdin();
  if (!text) fail('nothing to send: the text on standard input is empty');
  const lark = loadSdk();
  const { appId, appSecret } = credentials();
  const client = new lark.Client({
    appId,
    appSecret,
    domain: domain(lark),
    loggerLevel: lark.LoggerLevel.error,
    // The SDK's default logger writes request settings, the app secret among
    // them, to standard output, which the agent reads back: log nothing.
    logger: quietLogger,
  });
  const hide = (text) => String(text).split(appSecret).join('***');
  try {
    const res = await client.im.message.create({
      params: { receive_id_type: 'open_id' },
      data: { receive_id: receiveId, msg_type: 'text', content: JSON.stringify({ text }) },
    });
    if (res && res.code !== undefined && res.code !== 0) {
      fail(hide('send failed: ' + res.code + ' ' + (res.msg || '')));
    }
    process.stdout.write(((res && res.data && res.data.message_id) || '') + '\n');
  } catch (err) {
    const detail = err && err.response && err.response.data ? JSON.stringify(err.response.data) : '';
    fail(hide('send failed: ' + (err && err.message ? err.message : err) + (detail ? ' ' + detail : '')));
  }
}

main();
