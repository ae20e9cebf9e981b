#!/usr/bin/env python3
"""Writes a module of about 1 MiB of code (an echo guest plus filler
functions) for the compile and instantiate figures: gen_big.py OUT.wat"""
import sys

FUNCS = 300
REPEAT = 500  # local.get, i32.const, i32.add, local.set: 7 bytes each

out = ["(module", '  (memory (export "memory") 2)', "  (global $heap (mut i32) (i32.const 1024))",
       '  (func (export "alloc") (param $n i32) (result i32) (local $p i32)',
       "    (local.set $p (global.get $heap))",
       "    (global.set $heap (i32.add (global.get $heap) (local.get $n))) (local.get $p))",
       '  (func (export "handle") (param $p i32) (param $n i32) (result i64)',
       "    (i64.or (i64.shl (i64.extend_i32_u (local.get $p)) (i64.const 32)) (i64.extend_i32_u (local.get $n))))"]
body = " ".join(["local.get 0 i32.const 1 i32.add local.set 0"] * REPEAT)
for i in range(FUNCS):
    out.append(f'  (func (export "f{i}") (param i32) (result i32) {body} local.get 0)')
out.append(")")
with open(sys.argv[1], "w") as f:
    f.write("\n".join(out) + "\n")
