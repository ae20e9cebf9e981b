;; Calls host_call with an empty capability, operation "op" and the input as
;; payload, and answers the host's reply.
(module
  (import "env" "host_call" (func $host_call (param i32 i32 i32 i32 i32 i32) (result i64)))
  (memory (export "memory") 2)
  (data (i32.const 16) "op")
  (global $heap (mut i32) (i32.const 1024))
  (func (export "alloc") (param $n i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $heap))
    (global.set $heap (i32.add (global.get $heap) (local.get $n)))
    (local.get $p))
  (func (export "handle") (param $p i32) (param $n i32) (result i64)
    (call $host_call (i32.const 0) (i32.const 0) (i32.const 16) (i32.const 2) (local.get $p) (local.get $n))))
