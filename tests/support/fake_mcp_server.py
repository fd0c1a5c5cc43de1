#!/usr/bin/env python3
"""A fake MCP server on standard input and output for the fault tests.

The first argument picks the behaviour:
  ok        a well-behaved server: tools/list in pages of two, tools "echo"
            (its "message" back, and "nest" as structured content),
            "fail" (isError), "crash" (exits mid-call), "slow" (never answers),
            "env" (answers with FAKE_SECRET and prints it to stderr),
            "grow" (adds a tool, announces tools/list_changed and logs a line)
  exit      prints an error on stderr and exits with status 3 at once
  garbage   answers initialize with a line that is not JSON
  huge      answers initialize with a 50 MB line
  deep      answers initialize with arrays nested 100000 levels deep
  wrong-id  answers every request with an id nobody asked for
  silent    reads its input and never answers
"""
import json
import os
import sys
import time

mode = sys.argv[1] if len(sys.argv) > 1 else "ok"
out = sys.stdout

if mode == "exit":
    sys.stderr.write("fatal: cannot open the database\n")
    sys.stderr.flush()
    sys.exit(3)

TOOLS = [
    {"name": "echo", "description": "Echoes the message back.",
     "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}}},
    {"name": "fail", "description": "Always fails.", "inputSchema": {"type": "object"}},
    {"name": "crash", "description": "Ends the server.", "inputSchema": {"type": "object"}},
    {"name": "slow", "description": "Never answers.", "inputSchema": {"type": "object"}},
    {"name": "env", "description": "Shows the secret.", "inputSchema": {"type": "object"}},
    {"name": "grow", "description": "Adds a tool.", "inputSchema": {"type": "object"}},
]


def send(message):
    out.write(json.dumps(message) + "\n")
    out.flush()


def answer(request, result):
    send({"jsonrpc": "2.0", "id": request["id"], "result": result})


for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    request = json.loads(line)
    method = request.get("method")
    if "id" not in request:
        continue  # a notification
    if mode == "silent":
        continue
    if mode == "wrong-id":
        send({"jsonrpc": "2.0", "id": 424242, "result": {}})
        continue
    if method == "initialize":
        if mode == "garbage":
            out.write("Server starting, please wait...\n")
            out.flush()
            continue
        if mode == "deep":
            out.write('{"jsonrpc": "2.0", "id": 1, "result": ' + "[" * 100000 + "]" * 100000 + "}\n")
            out.flush()
            continue
        if mode == "huge":
            out.write('{"jsonrpc": "2.0", "id": 1, "result": {"x": "' + "a" * (50 << 20) + '"}}\n')
            out.flush()
            continue
        answer(request, {"protocolVersion": request["params"]["protocolVersion"],
                         "capabilities": {"tools": {"listChanged": True}},
                         "serverInfo": {"name": "fake", "version": "1.0"}})
    elif method == "ping":
        answer(request, {})
    elif method == "tools/list":
        start = int(request.get("params", {}).get("cursor") or 0)
        page = {"tools": TOOLS[start:start + 2]}
        if start + 2 < len(TOOLS):
            page["nextCursor"] = str(start + 2)
        answer(request, page)
    elif method == "tools/call":
        name = request["params"]["name"]
        args = request["params"].get("arguments", {})
        if name == "echo":
            result = {"content": [{"type": "text", "text": "echo: " + args.get("message", "")}]}
            if "nest" in args:
                result["structuredContent"] = {"nest": args["nest"]}
            answer(request, result)
        elif name == "fail":
            answer(request, {"content": [{"type": "text", "text": "the disk is full"}], "isError": True})
        elif name == "crash":
            sys.exit(1)
        elif name == "slow":
            time.sleep(3600)
        elif name == "grow":
            TOOLS.append({"name": "extra", "description": "Added later.",
                          "inputSchema": {"type": "object"}})
            send({"jsonrpc": "2.0", "method": "notifications/message",
                  "params": {"level": "info", "data": "grew a tool"}})
            send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
            answer(request, {"content": [{"type": "text", "text": "grown"}]})
        elif name == "env":
            secret = os.environ.get("FAKE_SECRET", "")
            sys.stderr.write("using secret " + secret + "\n")
            sys.stderr.flush()
            answer(request, {"content": [{"type": "text", "text": "secret is " + secret}]})
        else:
            send({"jsonrpc": "2.0", "id": request["id"],
                  "error": {"code": -32602, "message": "Unknown tool: " + name}})
    else:
        send({"jsonrpc": "2.0", "id": request["id"],
              "error": {"code": -32601, "message": "Method not found"}})
