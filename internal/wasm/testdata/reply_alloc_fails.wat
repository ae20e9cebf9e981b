;; Its alloc serves the input and traps after that, so the reply of its host
;; call cannot be placed; handle answers "0" when the host call gave 0, else
;; "r".
(module
  (import "env" "host_call" (func $host_call (param i32 i32 i32 i32 i32 i32) (result i64)))
  (memory (export "memory") 1)
  (data (i32.const 0) "0r")
  (data (i32.const 16) "testecho")
  (global $calls (mut i32) (i32.const 0))
  (func (export "alloc") (param $n i32) (result i32)
    (global.set $calls (i32.add (global.get $calls) (i32.const 1)))
    (if (i32.gt_u (global.get $calls) (i32.const 1)) (then (unreachable)))
    (i32.const 1024))
  (func (export "handle") (param $p i32) (param $n i32) (result i64)
    (if (result i64)
      (i64.eqz (call $host_call (i32.const 16) (i32.const 4) (i32.const 20) (i32.const 4) (i32.const 0) (i32.const 0)))
      (then (i64.const 1))
      (else (i64.const 0x00000001_00000001)))))
