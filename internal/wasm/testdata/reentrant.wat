;; Its alloc makes a host call; every call that gets 0 back is counted, and
;; handle answers that many bytes of "zzzz".
(module
  (import "env" "host_call" (func $host_call (param i32 i32 i32 i32 i32 i32) (result i64)))
  (memory (export "memory") 2)
  (data (i32.const 0) "zzzz")
  (global $heap (mut i32) (i32.const 1024))
  (global $zeros (mut i32) (i32.const 0))
  (func (export "alloc") (param $n i32) (result i32)
    (local $p i32)
    (if (i64.eqz (call $host_call (i32.const 0) (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 0) (i32.const 0)))
      (then (global.set $zeros (i32.add (global.get $zeros) (i32.const 1)))))
    (local.set $p (global.get $heap))
    (global.set $heap (i32.add (global.get $heap) (local.get $n)))
    (local.get $p))
  (func (export "handle") (param $p i32) (param $n i32) (result i64)
    (i64.extend_i32_u (global.get $zeros))))
