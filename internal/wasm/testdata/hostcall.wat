;; Passes the input to host_call as capability "test", operation "echo" and
;; answers the host's reply.
(module
  (import "env" "host_call" (func $host_call (param i32 i32 i32 i32 i32 i32) (result i64)))
  (memory (export "memory") 2)
  (data (i32.const 16) "testecho")
  (global $heap (mut i32) (i32.const 1024))
  (func (export "alloc") (param $n i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $heap))
    (global.set $heap (i32.add (global.get $heap) (local.get $n)))
    (local.get $p))
  (func (export "handle") (param $p i32) (param $n i32) (result i64)
    (call $host_call (i32.const 16) (i32.const 4) (i32.const 20) (i32.const 4) (local.get $p) (local.get $n))))
