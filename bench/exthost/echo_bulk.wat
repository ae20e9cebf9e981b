;; The echo of the C guest's "bench" verb, done the way a guest built with
;; bulk memory does it: a fresh buffer cleared with memory.fill, the input
;; moved into it with memory.copy, one "log" host call, and the copy as the
;; reply.
(module
  (import "env" "host_call" (func $host_call (param i32 i32 i32 i32 i32 i32) (result i64)))
  (memory 2)
  (data (i32.const 16) "logbench")
  (global $heap (mut i32) (i32.const 1024))
  (func $alloc (export "alloc") (param $n i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $heap))
    (global.set $heap (i32.add (global.get $heap) (local.get $n)))
    (local.get $p))
  (func (export "handle") (param $p i32) (param $len i32) (result i64)
    (local $q i32)
    (local.set $q (call $alloc (local.get $len)))
    (memory.fill (local.get $q) (i32.const 0) (local.get $len))
    (memory.copy (local.get $q) (local.get $p) (local.get $len))
    (drop (call $host_call (i32.const 16) (i32.const 3) (i32.const 19) (i32.const 5) (local.get $q) (local.get $len)))
    (i64.or (i64.shl (i64.extend_i32_u (local.get $q)) (i64.const 32)) (i64.extend_i32_u (local.get $len)))))
