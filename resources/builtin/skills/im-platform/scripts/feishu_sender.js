#!/usr/bin/env node
// Sends messages through the Feishu application.
//
//   feishu_sender.js OPEN_ID        sends the text read from standard input to
//                                   that user as a text message and prints the
//                                   new message's id.
//   feishu_sender.js --serve        stays running for many messages: each line
//                                   {"id", "to", "text"} on standard input is
//                                   sent as rich text (its Markdown rendered;
//                                   a card when it holds a table)
//                                   and answered on standard output with
//                                   {"id", "message_id"} or {"id", "error"}.
//                                   `to` is an open_id ("ou_..."), a chat id
//                                   ("oc_...") or a message id ("om_...",
//                                   answered in its chat). One client, so the
//                                   tenant token is fetched once and reused.
//
// Standard output carries only these results; diagnostics go to standard
// error. The one-shot form exits non-zero with the reason on standard error.
'use strict';

const readline = require('readline');

function readStdin() {
  return new Promise((resolve) => {
    const chunks = [];
    process.stdin.on('data', (c) => chunks.push(c));
    process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function makeClient(common, lark, appId, appSecret) {
  return new lark.Client({
    appId,
    appSecret,
    domain: common.domain(lark),
    loggerLevel: lark.LoggerLevel.error,
    // Standard output is for results only (the agent reads it back, and the
    // SDK's default logger would print its settings, the secret among them).
    logger: common.stderrLogger(appSecret),
  });
}

// Whether the Markdown text holds a table (a row of cells followed by its
// separator row).
function hasTable(markdown) {
  const lines = markdown.split('\n');
  for (let i = 0; i + 1 < lines.length; ++i) {
    if (/^\s*\|.*\|\s*$/.test(lines[i]) && /^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$/.test(lines[i + 1])) {
      return true;
    }
  }
  return false;
}

// The message for a Markdown text: rich text with one Markdown element,
// which the service renders (bold, italics, links, lists, code); a text with
// a table goes as a card, whose Markdown element draws tables too.
function richMessage(markdown) {
  if (hasTable(markdown)) {
    return {
      msgType: 'interactive',
      content: JSON.stringify({
        schema: '2.0',
        body: { elements: [{ tag: 'markdown', content: markdown }] },
      }),
    };
  }
  return {
    msgType: 'post',
    content: JSON.stringify({ zh_cn: { content: [[{ tag: 'md', text: markdown }]] } }),
  };
}

// Why a request failed: the error's message and, from the service's answer,
// only its code and msg (an answer may echo what was sent, the token
// endpoint's the secret), with the credentials hidden.
function reason(err, appSecret) {
  const common = require('./feishu_common');
  const data = err && err.response && err.response.data;
  let detail = '';
  if (data && typeof data === 'object' && (data.code !== undefined || data.msg !== undefined)) {
    detail = ' (code ' + data.code + ': ' + String(data.msg || '').slice(0, 300) + ')';
  }
  const text = (err && err.message ? err.message : String(err)) + detail;
  return common.redact(text, appSecret);
}

async function deliver(client, to, msgType, content) {
  let res;
  if (to.startsWith('om_')) {
    res = await client.im.message.reply({
      path: { message_id: to },
      data: { msg_type: msgType, content },
    });
  } else {
    res = await client.im.message.create({
      params: { receive_id_type: to.startsWith('oc_') ? 'chat_id' : 'open_id' },
      data: { receive_id: to, msg_type: msgType, content },
    });
  }
  if (res && res.code !== undefined && res.code !== 0) {
    throw new Error('send failed: ' + res.code + ' ' + (res.msg || ''));
  }
  return (res && res.data && res.data.message_id) || '';
}

async function serve(common, lark) {
  const { appId, appSecret } = common.credentials();
  const client = makeClient(common, lark, appId, appSecret);
  const answer = (object) => process.stdout.write(JSON.stringify(object) + '\n');
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  const inFlight = new Set();
  lines.on('line', (line) => {
    if (!line.trim()) return;
    let request;
    try {
      request = JSON.parse(line);
    } catch (err) {
      process.stderr.write('feishu: a request that is not JSON was ignored\n');
      return;
    }
    const id = request && request.id;
    const to = request && typeof request.to === 'string' ? request.to : '';
    const text = request && typeof request.text === 'string' ? request.text : '';
    if (!to || !text) {
      answer({ id, error: 'a request needs "to" and "text"' });
      return;
    }
    const { msgType, content } = richMessage(text);
    const job = deliver(client, to, msgType, content)
      .then((messageId) => answer({ id, message_id: messageId }))
      .catch((err) => answer({ id, error: 'send failed: ' + reason(err, appSecret) }));
    inFlight.add(job);
    job.finally(() => inFlight.delete(job));
  });
  lines.on('close', async () => {
    await Promise.allSettled([...inFlight]);
    process.exit(0);
  });
}

async function main() {
  const common = require('./feishu_common');
  if (process.argv[2] === '--serve') {
    await serve(common, common.loadSdk());
    return;
  }
  const receiveId = process.argv[2] || '';
  if (!receiveId) common.fail('usage: feishu_sender.js OPEN_ID < text');
  const text = await readStdin();
  if (!text) common.fail('nothing to send: the text on standard input is empty');
  const lark = common.loadSdk();
  const { appId, appSecret } = common.credentials();
  const client = makeClient(common, lark, appId, appSecret);
  try {
    const messageId = await deliver(client, receiveId, 'text', JSON.stringify({ text }));
    process.stdout.write(messageId + '\n');
  } catch (err) {
    common.fail('send failed: ' + reason(err, appSecret));
  }
}

module.exports = { richMessage, hasTable };

if (require.main === module) main();
