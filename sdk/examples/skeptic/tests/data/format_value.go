// Prints, for each JSON value in format_value_cases.json, the JSON as written and Go's %v of the decoded value,
// tab-separated: the expected outputs of the value formatter's table test.
//
//	go run format_value.go > format_value.tsv
package main

import (
	"encoding/json"
	"fmt"
	"os"
)

func main() {
	data, err := os.ReadFile("format_value_cases.json")
	if err != nil {
		panic(err)
	}
	var cases []json.RawMessage
	if err := json.Unmarshal(data, &cases); err != nil {
		panic(err)
	}
	for _, raw := range cases {
		var v interface{}
		if err := json.Unmarshal(raw, &v); err != nil {
			panic(err)
		}
		fmt.Printf("%s\t%v\n", raw, v)
	}
}
