console.log("a&b");
