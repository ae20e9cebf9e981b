;; Makes one host call, then loops for ever.
(module
  (import "env" "host_call" (func $host_call (param i32 i32 i32 i32 i32 i32) (result i64)))
  (memory 1)
  (data (i32.const 16) "testspin")
  (func (export "alloc") (param i32) (result i32) (i32.const 64))
  (func (export "handle") (param i32 i32) (result i64)
    (drop (call $host_call (i32.const 16) (i32.const 4) (i32.const 20) (i32.const 4) (i32.const 0) (i32.const 0)))
    (loop $forever (br $forever))
    (i64.const 0)))
