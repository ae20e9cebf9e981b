(module
  (import "wasi_snapshot_preview1" "fd_write" (func (param i32) (result i32)))
  (memory 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 64))
  (func (export "handle") (param i32 i32) (result i64) (i64.const 0)))
